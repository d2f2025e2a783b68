-- Every job's history: one row for each change that matters (the dictation, each change of status, a
-- question asked and its answer), kept as long as the job. The job's row keeps only its last state, and
-- the Mac clears a question once it is answered; these rows are what is left of who allowed what, and
-- of what went to whom and when.
--
-- Only the database writes them, through the triggers below, which run as the owner of both tables.
-- Users read their own; nobody inserts, changes or deletes one through the API (the service role
-- included). Rows are read in `id` order.

create table public.job_events (
    id bigserial primary key,
    job_id uuid not null references public.jobs (id) on delete cascade,
    -- The job's owner, for row-level security; the job goes with its user, and its events with it.
    user_id uuid not null,
    at timestamptz not null default now(),
    kind text not null,
    detail jsonb not null default '{}'
);
-- A job's timeline, and the removal of it with the job.
create index job_events_job on public.job_events (job_id, id);

alter table public.job_events enable row level security;
create policy "own job events" on public.job_events for select to authenticated
    using (user_id = (select auth.uid()));
revoke all on public.job_events from anon, authenticated, service_role;
revoke all on sequence public.job_events_id_seq from anon, authenticated, service_role;
grant select on public.job_events to authenticated, service_role;

alter publication supabase_realtime add table public.job_events;

-- The helpers below run only inside the trigger functions further down, which run as the tables'
-- owner with an empty search_path; they take both from there rather than setting their own, which
-- would cost every claim a change of settings (and keep the SQL ones from being inlined).

-- `value` without its members that are null.
create function parlevo.without_nulls(value jsonb) returns jsonb
language sql immutable as $$
    select coalesce(jsonb_object_agg(e.key, e.value), '{}'::jsonb)
      from jsonb_each(value) as e
     where e.value <> 'null'::jsonb
$$;

-- Who is making the change being recorded, from the request's credentials:
--   {"by": "mac", "mac": {"install": …, "name": …}}  a session linked to a Mac key (by the Mac's proof
--                                                    that it holds the key);
--   {"by": "phone"}                                  any other session of the user;
--   {"by": "backend"}                                the service role, or no request at all.
-- The Mac is the install its key was proved by, named as it last checked in. A Mac that did not say
-- which install it is counts as the one holding the job (`p_owner`, the job's `claimed_by`); an older
-- Parlevo claims by its name, which is then all there is to show.
create function parlevo.job_actor(p_owner text) returns jsonb
language plpgsql stable as $$
declare
    claims jsonb := auth.jwt();
    sid text := claims ->> 'session_id';
    proved text;
    acting text;
    shown text;
begin
    if coalesce(claims ->> 'role', '') <> 'authenticated' then
        return '{"by": "backend"}';
    end if;
    if sid !~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
        return '{"by": "phone"}';
    end if;
    select k.install into proved
      from parlevo.mac_key_sessions s join parlevo.mac_keys k on k.id = s.key_id
     where s.session_id = sid::uuid;
    if not found then
        return '{"by": "phone"}';
    end if;
    acting := coalesce(proved, p_owner);
    select i.name into shown from public.mac_installs i
     where i.user_id = (select auth.uid()) and i.install = acting;
    if found then
        return jsonb_build_object('by', 'mac', 'mac', jsonb_build_object('install', acting, 'name', shown));
    end if;
    return jsonb_build_object('by', 'mac', 'mac',
        parlevo.without_nulls(jsonb_build_object('install', proved, 'name', case when proved is null then p_owner end)));
end
$$;

-- Cuts `value` to `max` characters, the last being "…".
create function parlevo.cut_text(value text, max integer) returns text
language sql immutable as $$
    select case when char_length(value) > max then left(value, max - 1) || '…' else value end
$$;

-- The dictation: its words (cut), and the job it follows or revises.
create function parlevo.record_job_dictated() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
    insert into public.job_events (job_id, user_id, kind, detail)
    values (new.id, new.user_id, 'dictated',
            parlevo.without_nulls(jsonb_build_object(
                'transcript', parlevo.cut_text(new.transcript, 200),
                'follows', new.follows,
                'revises', new.revises)) || parlevo.job_actor(new.claimed_by));
    return null;
end
$$;

-- A change of status, a question asked, a question answered; each once. The trigger's condition lets
-- through only updates that touch the status or the question, so that progress lines cost nothing.
create function parlevo.record_job_change() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
    actor jsonb;
    detail jsonb;
    question text := new.ask ->> 'id';
begin
    if new.status is distinct from old.status then
        actor := parlevo.job_actor(new.claimed_by);
        detail := jsonb_build_object('from', old.status, 'to', new.status);
        if new.status = 'sent' then
            detail := detail || parlevo.without_nulls(jsonb_build_object(
                'recipients', parlevo.without_nulls(jsonb_build_object('to', new.draft_to, 'cc', new.draft_cc)),
                'sent_at', new.sent_at));
        elsif (new.kind, new.draft_from, new.draft_to, new.draft_cc, new.draft_subject, new.draft_body)
              is distinct from (old.kind, old.draft_from, old.draft_to, old.draft_cc, old.draft_subject, old.draft_body)
              and (new.draft_to is not null or new.draft_body is not null) then
            detail := detail || jsonb_build_object('draft', parlevo.without_nulls(jsonb_build_object(
                'kind', new.kind,
                'from', new.draft_from,
                'to', new.draft_to,
                'cc', new.draft_cc,
                'subject', new.draft_subject)));
        end if;
        if new.error is not null and (new.status = 'failed' or new.error is distinct from old.error) then
            detail := detail || jsonb_build_object('error', new.error);
        end if;
        insert into public.job_events (job_id, user_id, kind, detail)
        values (new.id, new.user_id, 'status', detail || actor);
    end if;

    if question is not null and question is distinct from old.ask ->> 'id' then
        actor := coalesce(actor, parlevo.job_actor(new.claimed_by));
        insert into public.job_events (job_id, user_id, kind, detail)
        values (new.id, new.user_id, 'asked', parlevo.without_nulls(jsonb_build_object(
            'question', new.ask -> 'id',
            'tool', new.ask -> 'tool',
            'what', new.ask -> 'what',
            'detail', new.ask -> 'detail',
            'questions', new.ask -> 'questions')) || actor);
    end if;

    -- An answer counts when it names the open question, the first time it does.
    if question is not null and jsonb_typeof(new.ask_reply) = 'object'
       and new.ask_reply ->> 'id' = question
       and (old.ask_reply ->> 'id') is distinct from question
       and not exists (select from public.job_events e
                        where e.job_id = new.id and e.kind = 'answered' and e.detail ->> 'question' = question) then
        actor := coalesce(actor, parlevo.job_actor(new.claimed_by));
        insert into public.job_events (job_id, user_id, kind, detail)
        values (new.id, new.user_id, 'answered', parlevo.without_nulls(jsonb_build_object(
            'question', new.ask -> 'id',
            'allow', new.ask_reply -> 'allow',
            'always', new.ask_reply -> 'always',
            'answers', new.ask_reply -> 'answers')) || actor);
    end if;
    return null;
end
$$;

create trigger job_events_dictated after insert on public.jobs
    for each row execute function parlevo.record_job_dictated();
create trigger job_events_changed after update on public.jobs
    for each row
    when (old.status is distinct from new.status
          or old.ask is distinct from new.ask
          or old.ask_reply is distinct from new.ask_reply)
    execute function parlevo.record_job_change();

revoke all on function parlevo.without_nulls(jsonb), parlevo.job_actor(text), parlevo.cut_text(text, integer),
    parlevo.record_job_dictated(), parlevo.record_job_change() from public, anon, authenticated, service_role;
