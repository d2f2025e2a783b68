-- A claim costs the database a fraction of what it did: the functions every claim runs are planned
-- once per connection instead of at every call.
--
-- A function in SQL that sets its own search_path is never inlined, so the database parses and plans
-- its body afresh at each call, and only for that call. Every claim ran four such bodies several
-- times over: claim_next itself, and for each policy and trigger that checks the caller's session,
-- session_alive and caller_session_id (five session checks a claim). Parsing and planning them was
-- most of a claim's time, and, planned afresh each time, the claim followed every change of the
-- table's statistics while eight clients queued behind it. In PL/pgSQL the same statements keep their
-- plans for the life of the connection, which the REST layer holds open. Behaviour is unchanged.

create or replace function parlevo.caller_session_id() returns uuid
language plpgsql stable set search_path = '' as $$
declare
    s text := auth.jwt() ->> 'session_id';
begin
    if s ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
        return s::uuid;
    end if;
    return null;
end
$$;

create or replace function parlevo.session_alive() returns boolean
language plpgsql stable security definer set search_path = '' as $$
begin
    return exists (select from auth.sessions s
                    where s.id = parlevo.caller_session_id() and s.user_id = auth.uid());
end
$$;

create or replace function public.claim_next(want text, becomes text, mac text default null)
returns setof public.jobs
language plpgsql
volatile
security invoker
set search_path = ''
as $$
#variable_conflict use_column
begin
    return query
    update public.jobs as j
       set status = becomes,
           claimed_by = mac
     where j.id = (select c.id
                     from public.jobs as c
                    where c.user_id = auth.uid()
                      and c.status = want
                    order by c.created_at, c.id
                    limit 1
                      for update skip locked)
    returning j.*;
end
$$;

create or replace function public.claim_draft(mac text)
returns setof public.jobs
language plpgsql
volatile
security invoker
set search_path = ''
as $$
#variable_conflict use_column
begin
    return query
    update public.jobs as j
       set saving_by = mac
     where j.id = (select c.id
                     from public.jobs as c
                    where c.user_id = auth.uid()
                      and c.status = 'draft_requested'
                      and c.saving_by is null
                    order by c.created_at desc nulls last, c.id desc
                    limit 1
                      for update skip locked)
    returning j.*;
end
$$;
