-- A Mac's session belongs to its key from the moment it starts, and ends with it.
--
-- The functions that sign a Mac in (pair-finish, mac-signin) start the session themselves and link it
-- to the key before they answer, so no Mac session is ever without its key, and withdrawing the key
-- ends every session it began. A session that has ended changes nothing: every write checks that the
-- caller's session is alive, and reading gives it no rows. The server tells the person's sessions
-- (never linked) from a Mac's: only the person starts pairings, lists the Macs or takes keys back.

-- ---- the caller's session ------------------------------------------------------------------------

-- The session id of the caller's access token; null when there is none or it is not a uuid. Never
-- raises: read policies call it.
create function parlevo.caller_session_id() returns uuid
language sql stable set search_path = '' as $$
    select case when s ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then s::uuid end
      from (select auth.jwt() ->> 'session_id' as s) c
$$;

-- Whether the caller's session still exists. Read policies use this one: it never raises, so that a
-- subscriber whose session has ended only stops seeing rows, and nobody else's delivery is touched.
create function parlevo.session_alive() returns boolean
language sql stable security definer set search_path = '' as $$
    select exists (select from auth.sessions s
                    where s.id = parlevo.caller_session_id() and s.user_id = auth.uid())
$$;

create or replace function parlevo.require_live_session() returns boolean
language plpgsql stable security definer set search_path = '' as $$
begin
    if not parlevo.session_alive() then
        raise exception using errcode = 'PT401', message = 'This session has ended. Sign in again.';
    end if;
    return true;
end
$$;

-- The key linked to the caller's session: null for the person's sessions.
create function parlevo.caller_key() returns uuid
language sql stable security definer set search_path = '' as $$
    select l.key_id from parlevo.mac_key_sessions l where l.session_id = parlevo.caller_session_id()
$$;

-- Passes for a live session of the person; refuses a Mac's session and one that has ended.
create function parlevo.require_person() returns boolean
language plpgsql stable security definer set search_path = '' as $$
begin
    perform parlevo.require_live_session();
    if parlevo.caller_key() is not null then
        raise exception using errcode = 'PT403', message = 'Only your phone can do this.';
    end if;
    return true;
end
$$;

-- Before any write of a signed-in caller to the tables below: a session that has ended is refused,
-- even where the read policy would leave the statement nothing to change.
create function parlevo.refuse_ended_session() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
    if coalesce(auth.jwt() ->> 'role', '') = 'authenticated' then
        perform parlevo.require_live_session();
    end if;
    return null;
end
$$;

revoke all on function parlevo.caller_session_id(), parlevo.session_alive(), parlevo.caller_key(),
    parlevo.require_person(), parlevo.refuse_ended_session() from public, anon;
grant execute on function parlevo.caller_session_id(), parlevo.session_alive(), parlevo.caller_key(),
    parlevo.require_person() to authenticated, service_role;

create trigger parlevo_live_writer before insert or update or delete on public.jobs
    for each statement execute function parlevo.refuse_ended_session();

-- Reading needs a live session; writing keeps its own policies, and the trigger above (added to the
-- other tables below).
drop policy "own jobs" on public.jobs;
create policy "own jobs" on public.jobs for select to authenticated
    using (user_id = (select auth.uid()) and (select parlevo.session_alive()));

-- The tables a client writes besides the jobs: the same four policies each.
do $$
declare
    t record;
begin
    for t in select * from (values ('senders', 'own senders'), ('macs', 'own macs'),
                                   ('mac_installs', 'own mac installs')) v (tab, old_policy)
    loop
        execute format('drop policy %I on public.%I', t.old_policy, t.tab);
        execute format('create policy %I on public.%I for select to authenticated
                            using (user_id = (select auth.uid()) and (select parlevo.session_alive()))',
                       t.old_policy || ' read by a live session', t.tab);
        execute format('create policy %I on public.%I for insert to authenticated
                            with check (user_id = (select auth.uid()))', t.old_policy || ' added', t.tab);
        execute format('create policy %I on public.%I for update to authenticated
                            using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()))',
                       t.old_policy || ' changed', t.tab);
        execute format('create policy %I on public.%I for delete to authenticated
                            using (user_id = (select auth.uid()))', t.old_policy || ' removed', t.tab);
        execute format('create trigger parlevo_live_writer before insert or update or delete on public.%I
                            for each statement execute function parlevo.refuse_ended_session()', t.tab);
    end loop;
end
$$;

drop policy "own notifications" on public.phone_notifications;
create policy "own notifications" on public.phone_notifications for select to authenticated
    using (user_id = (select auth.uid()) and (select parlevo.session_alive()));

drop policy "own job events" on public.job_events;
create policy "own job events" on public.job_events for select to authenticated
    using (user_id = (select auth.uid()) and (select parlevo.session_alive()));

-- ---- the functions a session calls -----------------------------------------------------------------

create or replace function parlevo.pair_start(out code text, out expires_at timestamptz)
language plpgsql volatile security definer set search_path = '' as $$
declare
    alphabet constant text := 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
    uid uuid := auth.uid();
    b integer;
begin
    if uid is null then
        raise exception using errcode = 'PT401', message = 'Sign in on the phone first.';
    end if;
    perform parlevo.require_person();
    delete from parlevo.pairing_codes where pairing_codes.expires_at < now() - interval '1 day';
    loop
        code := '';
        while length(code) < 8 loop
            b := get_byte(extensions.gen_random_bytes(1), 0);
            -- 248 is the largest multiple of the alphabet's 31 characters: no character comes up more often.
            if b < 248 then
                code := code || substr(alphabet, b % 31 + 1, 1);
            end if;
        end loop;
        code := substr(code, 1, 4) || '-' || substr(code, 5, 4);
        begin
            insert into parlevo.pairing_codes (code, user_id) values (code, uid)
                returning pairing_codes.expires_at into expires_at;
            return;
        exception when unique_violation then
            -- The same code was handed out before: draw another.
        end;
    end loop;
end
$$;

create or replace function parlevo.notify(p_job_id text) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
    job record;
begin
    if auth.uid() is null then
        raise exception using errcode = 'PT401', message = 'Sign in first.';
    end if;
    perform parlevo.require_live_session();
    select j.id, j.status into job from public.jobs j
     where j.id::text = lower(btrim(coalesce(p_job_id, ''))) and j.user_id = auth.uid();
    if not found then
        raise exception using errcode = 'PT404', message = 'There is no such job.';
    end if;
    insert into public.phone_notifications (user_id, job_id, status) values (auth.uid(), job.id, job.status);
end
$$;

create or replace function parlevo.mac_restart() returns void
language plpgsql volatile security definer set search_path = '' as $$
begin
    if auth.uid() is null then
        raise exception using errcode = 'PT401', message = 'Sign in first.';
    end if;
    perform parlevo.require_live_session();
    insert into parlevo.mac_commands (user_id) values (auth.uid());
end
$$;

create or replace function public.withdraw_mac_keys(mac uuid default null) returns integer
language plpgsql volatile security definer set search_path = '' as $$
begin
    if auth.uid() is null then
        raise exception using errcode = 'PT401', message = 'Sign in first.';
    end if;
    perform parlevo.require_person();
    return parlevo.withdraw_keys(auth.uid(), mac);
end
$$;

-- "This Mac's key": the key of the caller's session, which withdrawing ends.
create or replace function parlevo.withdraw_mac_key() returns integer
language plpgsql volatile security definer set search_path = '' as $$
declare
    kid uuid;
begin
    perform parlevo.caller_session();
    perform parlevo.require_live_session();
    kid := parlevo.caller_key();
    if kid is null then
        return 0;
    end if;
    return parlevo.withdraw_keys(auth.uid(), kid);
end
$$;

-- Every Mac gets its key by pairing. A key in use is never replaced from its own session, so that
-- whoever holds a session cannot rotate the key away from the Mac that holds it.
create or replace function parlevo.issue_mac_key(out mac_key text)
language plpgsql volatile security definer set search_path = '' as $$
declare
    held parlevo.mac_keys;
begin
    perform parlevo.caller_session();
    perform parlevo.require_live_session();
    select k.* into held from parlevo.mac_keys k where k.id = parlevo.caller_key();
    if not found then
        raise exception using errcode = 'PT403', message = 'Only a paired Mac can get a Mac key.';
    end if;
    raise exception using errcode = 'PT403', message = 'This Mac already has a key.';
end
$$;

-- The proof link is gone: the functions link a Mac's session as they start it, and hand out no
-- sign-in token that another session could claim.
drop function parlevo.link_mac_session(text, text, text);
drop function parlevo.remember_key_token(text, uuid);
drop table parlevo.mac_key_tokens;

create or replace function parlevo.withdraw_keys(p_user uuid, p_key uuid) returns integer
language plpgsql volatile security definer set search_path = '' as $$
declare
    gone uuid[];
begin
    with w as (
        update parlevo.mac_keys k set withdrawn_at = now()
         where k.user_id = p_user and (p_key is null or k.id = p_key) and k.withdrawn_at is null
        returning k.id
    )
    select coalesce(array_agg(w.id), '{}') into gone from w;
    if cardinality(gone) = 0 then
        return 0;
    end if;
    delete from auth.sessions s
     using parlevo.mac_key_sessions l
     where l.key_id = any (gone) and s.id = l.session_id and s.user_id = p_user;
    delete from parlevo.mac_key_sessions l where l.key_id = any (gone);
    return cardinality(gone);
end
$$;

-- ---- signing a Mac in --------------------------------------------------------------------------------

-- The key `p_key` signs in the Mac of install `p_install`: its user and id, or no row when the key is
-- unknown or withdrawn (the caller counts that as a failure). A key belongs to the install of its first
-- sign-in; a key that belongs to none yet is refused an install that another live key of the user holds.
-- The key's row stays locked until the caller's transaction ends, so that a withdrawal waits for the
-- session this sign-in starts, and then ends it.
drop function parlevo.mac_signin(text);
create function parlevo.mac_signin(p_key text, p_install text) returns table (user_id uuid, key_id uuid)
language plpgsql volatile security definer set search_path = '' as $$
declare
    k parlevo.mac_keys;
    inst text := nullif(left(btrim(coalesce(p_install, '')), 200), '');
begin
    if inst is null then
        raise exception using errcode = 'PT400', message = 'Update Parlevo on this Mac to sign in.';
    end if;
    select * into k from parlevo.mac_keys m
     where m.key_hash = parlevo.key_hash(coalesce(p_key, '')) and m.withdrawn_at is null
       for update;
    if not found then
        return;
    end if;
    if k.install is null then
        if exists (select from parlevo.mac_keys o
                    where o.user_id = k.user_id and o.install = inst and o.withdrawn_at is null and o.id <> k.id) then
            raise exception using errcode = 'PT403',
                message = 'Another key signs this Mac in. Pair this Mac again to use it.';
        end if;
        update parlevo.mac_keys set install = inst where id = k.id;
    elsif k.install <> inst then
        raise exception using errcode = 'PT403', message = 'This Mac key belongs to another Mac.';
    end if;
    return query select k.user_id, k.id;
end
$$;

-- The Mac of install `p_install` types the code: it is used up, the older key of that install (if any)
-- is withdrawn, and the Mac gets a new key for the code's user, already belonging to the install.
drop function parlevo.pair_finish(text);
create function parlevo.pair_finish(p_code text, p_install text, out user_id uuid, out key_id uuid, out mac_key text)
language plpgsql volatile security definer set search_path = '' as $$
declare
    found_code parlevo.pairing_codes;
    inst text := nullif(left(btrim(coalesce(p_install, '')), 200), '');
    older uuid;
begin
    if inst is null then
        raise exception using errcode = 'PT400', message = 'Update Parlevo on this Mac to sign in.';
    end if;
    select * into found_code from parlevo.pairing_codes c
     where c.code = upper(btrim(coalesce(p_code, '')))
       for update;
    if not found then
        raise exception using errcode = 'PT400',
            message = 'That code is not right. Check it on your phone, or get a new one there.';
    end if;
    if found_code.used_at is not null then
        raise exception using errcode = 'PT400',
            message = 'That code has already been used. Get a new one on your phone.';
    end if;
    if found_code.expires_at <= now() then
        raise exception using errcode = 'PT400',
            message = 'That code has expired. Codes work for 10 minutes: get a new one on your phone.';
    end if;
    update parlevo.pairing_codes c set used_at = now() where c.code = found_code.code;
    user_id := found_code.user_id;
    for older in
        select k.id from parlevo.mac_keys k
         where k.user_id = found_code.user_id and k.install = inst and k.withdrawn_at is null
    loop
        perform parlevo.withdraw_keys(found_code.user_id, older);
    end loop;
    select k.mac_key, k.key_id into mac_key, key_id from parlevo.new_mac_key(user_id) k;
    update parlevo.mac_keys set install = inst where id = key_id;
end
$$;

-- Links the session the functions just started for key `p_key`; false when the key was withdrawn
-- meanwhile or the session is not of the key's user (the caller then ends the session).
create function parlevo.link_new_session(p_session uuid, p_key uuid) returns boolean
language plpgsql volatile security definer set search_path = '' as $$
begin
    if not exists (select from auth.sessions s join parlevo.mac_keys k on k.user_id = s.user_id
                    where s.id = p_session and k.id = p_key and k.withdrawn_at is null) then
        return false;
    end if;
    insert into parlevo.mac_key_sessions (session_id, key_id) values (p_session, p_key)
        on conflict (session_id) do update set key_id = excluded.key_id;
    return true;
end
$$;

-- Ends a Mac session the functions started but could not link or hand over. It is linked first, so
-- that its end counts as a Mac's, never as the person signing out everywhere.
create function parlevo.end_new_session(p_session uuid, p_key uuid) returns void
language sql volatile security definer set search_path = '' as $$
    insert into parlevo.mac_key_sessions (session_id, key_id) values (p_session, p_key)
        on conflict (session_id) do update set key_id = excluded.key_id;
    delete from auth.sessions s where s.id = p_session;
$$;

revoke all on function parlevo.mac_signin(text, text), parlevo.pair_finish(text, text),
    parlevo.link_new_session(uuid, uuid), parlevo.end_new_session(uuid, uuid) from public, anon, authenticated;
grant execute on function parlevo.mac_signin(text, text), parlevo.pair_finish(text, text),
    parlevo.link_new_session(uuid, uuid), parlevo.end_new_session(uuid, uuid) to service_role;

-- ---- what the phone sees -------------------------------------------------------------------------

-- What each Mac's last check-in said needs doing.
alter table public.mac_installs add column claude_ok boolean, add column mail_ok boolean;

create or replace function public.mac_check_in(
    install text, name text, last_seen timestamptz, claude_ok boolean, mail_ok boolean)
returns void
language sql
volatile
security invoker
set search_path = ''
as $$
    insert into public.macs as m (user_id, name, last_seen, claude_ok, mail_ok)
    values (auth.uid(), mac_check_in.name, mac_check_in.last_seen, mac_check_in.claude_ok, mac_check_in.mail_ok)
    on conflict (user_id, name) do update
        set last_seen = excluded.last_seen, claude_ok = excluded.claude_ok, mail_ok = excluded.mail_ok;
    insert into public.mac_installs as i (user_id, install, name, last_seen, claude_ok, mail_ok)
    values (auth.uid(), mac_check_in.install, mac_check_in.name, mac_check_in.last_seen,
            mac_check_in.claude_ok, mac_check_in.mail_ok)
    on conflict (user_id, install) do update
        set name = excluded.name, last_seen = excluded.last_seen,
            claude_ok = excluded.claude_ok, mail_ok = excluded.mail_ok;
$$;

-- One row per key that is not withdrawn, for the person's sessions only (see the earlier definition),
-- with what the install's last check-in said of Claude Code and Mail (null until it checked in).
drop function public.list_macs();
create function public.list_macs()
returns table (id uuid, install text, name text, paired_at timestamptz, last_check_in timestamptz, online boolean,
               claude_ok boolean, mail_ok boolean)
language plpgsql stable security definer set search_path = '' as $$
begin
    if auth.uid() is null then
        return;
    end if;
    perform parlevo.require_person();
    return query
    select k.id, k.install, i.name, k.created_at, i.last_seen,
           coalesce(i.last_seen > now() - interval '90 seconds', false), i.claude_ok, i.mail_ok
      from parlevo.mac_keys k
      left join public.mac_installs i on i.user_id = k.user_id and i.install = k.install
     where k.user_id = auth.uid() and k.withdrawn_at is null
     order by k.created_at, k.id;
end
$$;
revoke all on function public.list_macs() from public, anon;
grant execute on function public.list_macs() to authenticated;
