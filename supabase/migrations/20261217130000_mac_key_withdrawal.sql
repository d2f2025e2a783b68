-- Mac keys the person can see and take back, a session check where a Mac acts, and a link between a
-- session and its Mac key that rests on proof.
--
-- A Mac key is a standing sign-in to the account. The phone lists the keys (list_macs) and withdraws
-- any of them (withdraw_mac_keys); a withdrawal also ends the sessions the key started, and the job
-- writes check that the caller's session still exists, so a withdrawn Mac stops at once rather than
-- when its access token expires. Signing out everywhere or changing the password withdraws every key.

-- Which install of the app holds the key, as the Mac says when it proves it holds the key.
alter table parlevo.mac_keys add column install text;

-- A link outlives its session only until the trigger below has looked at it: it decides, from the
-- links, whether a sign-out ended a person's session or only a Mac's.
alter table parlevo.mac_key_sessions drop constraint mac_key_sessions_session_id_fkey;

-- ---- the caller's session ------------------------------------------------------------------------

-- Passes when the session of the caller's access token still exists; refuses otherwise. An access
-- token outlives a sign-out or a withdrawal by up to its lifetime: this is what ends it sooner.
create function parlevo.require_live_session() returns boolean
language plpgsql stable security definer set search_path = '' as $$
begin
    if not exists (select from auth.sessions s
                    where s.id = nullif(auth.jwt() ->> 'session_id', '')::uuid
                      and s.user_id = auth.uid()) then
        raise exception using errcode = 'PT401', message = 'This session has ended. Sign in again.';
    end if;
    return true;
end
$$;
revoke all on function parlevo.require_live_session() from public, anon;
grant execute on function parlevo.require_live_session() to authenticated, service_role;

-- Reading stays as it was; every change of a job (claim_next's included: it runs with the caller's
-- rights, and its row lock applies the update policy) needs a live session.
drop policy "own jobs" on public.jobs;
create policy "own jobs" on public.jobs for select to authenticated
    using (user_id = (select auth.uid()));
create policy "own jobs added by a live session" on public.jobs for insert to authenticated
    with check (user_id = (select auth.uid()) and (select parlevo.require_live_session()));
create policy "own jobs changed by a live session" on public.jobs for update to authenticated
    using (user_id = (select auth.uid()) and (select parlevo.require_live_session()))
    with check (user_id = (select auth.uid()));
create policy "own jobs removed by a live session" on public.jobs for delete to authenticated
    using (user_id = (select auth.uid()) and (select parlevo.require_live_session()));

-- ---- withdrawing ---------------------------------------------------------------------------------

-- Withdraws `p_key` of `p_user`, or every key of the user when it is null, ends the sessions linked
-- to them and drops their unused sign-in tokens. Returns how many keys were withdrawn.
create function parlevo.withdraw_keys(p_user uuid, p_key uuid) returns integer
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
    delete from parlevo.mac_key_tokens t where t.key_id = any (gone);
    delete from auth.sessions s
     using parlevo.mac_key_sessions l
     where l.key_id = any (gone) and s.id = l.session_id and s.user_id = p_user;
    delete from parlevo.mac_key_sessions l where l.key_id = any (gone);
    return cardinality(gone);
end
$$;

-- The phone withdraws one of the user's keys (by the id list_macs gives), or all of them.
create function public.withdraw_mac_keys(mac uuid default null) returns integer
language plpgsql volatile security definer set search_path = '' as $$
begin
    if auth.uid() is null then
        raise exception using errcode = 'PT401', message = 'Sign in first.';
    end if;
    return parlevo.withdraw_keys(auth.uid(), mac);
end
$$;

-- "This Mac's key": the key of the caller's session.
create or replace function parlevo.withdraw_mac_key() returns integer
language plpgsql volatile security definer set search_path = '' as $$
declare
    sid uuid := parlevo.caller_session();
    kid uuid;
begin
    select s.key_id into kid from parlevo.mac_key_sessions s where s.session_id = sid;
    if kid is null then
        return 0;
    end if;
    return parlevo.withdraw_keys(auth.uid(), kid);
end
$$;

-- The key itself asks for its withdrawal: an unpaired Mac whose session is already gone settles what
-- it owes. Null when the key is unknown or withdrawn already.
create function parlevo.withdraw_key_by_itself(p_key text) returns integer
language plpgsql volatile security definer set search_path = '' as $$
declare
    k parlevo.mac_keys;
begin
    select * into k from parlevo.mac_keys m
     where m.key_hash = parlevo.key_hash(coalesce(p_key, '')) and m.withdrawn_at is null;
    if not found then
        return null;
    end if;
    return parlevo.withdraw_keys(k.user_id, k.id);
end
$$;

-- ---- signing out everywhere, changing the password -------------------------------------------------

-- After sessions end: a user left with none, when one of the ended sessions was a person's (not
-- linked to a Mac key), signed out everywhere, and every key goes. A Mac's own session ending (a
-- refused refresh, an unpair, a withdrawal) withdraws nothing.
create function parlevo.sessions_ended() returns trigger
language plpgsql volatile security definer set search_path = '' as $$
declare
    uid uuid;
begin
    for uid in
        select distinct e.user_id from ended e
         where not exists (select from auth.sessions s where s.user_id = e.user_id)
           and exists (select from ended p
                        where p.user_id = e.user_id
                          and not exists (select from parlevo.mac_key_sessions l where l.session_id = p.id))
    loop
        perform parlevo.withdraw_keys(uid, null);
    end loop;
    delete from parlevo.mac_key_sessions l using ended e where l.session_id = e.id;
    return null;
end
$$;
create trigger parlevo_sessions_ended after delete on auth.sessions
    referencing old table as ended for each statement execute function parlevo.sessions_ended();

create function parlevo.password_changed() returns trigger
language plpgsql volatile security definer set search_path = '' as $$
begin
    perform parlevo.withdraw_keys(new.id, null);
    return null;
end
$$;
create trigger parlevo_password_changed after update of encrypted_password on auth.users
    for each row when (old.encrypted_password is distinct from new.encrypted_password)
    execute function parlevo.password_changed();

-- ---- proof of possession ---------------------------------------------------------------------------

-- Right after verifying its sign-in token, the Mac proves which key its new session belongs to: with
-- the key itself, or straight after pairing with the sign-in token it was given. The session is linked
-- to the key only when both belong to the caller's user; `p_install` names the Mac's install. Returns
-- the key's id; PT404 when no such key of the caller's exists.
create function parlevo.link_mac_session(p_key text, p_token_hash text, p_install text) returns uuid
language plpgsql volatile security definer set search_path = '' as $$
declare
    sid uuid := parlevo.caller_session();
    kid uuid;
begin
    perform parlevo.require_live_session();
    if p_key is not null then
        select k.id into kid from parlevo.mac_keys k
         where k.key_hash = parlevo.key_hash(p_key) and k.user_id = auth.uid() and k.withdrawn_at is null;
    elsif p_token_hash is not null then
        -- The token must have been used already (by the caller, who holds a session of its user).
        delete from parlevo.mac_key_tokens t
         using parlevo.mac_keys k
         where t.token_hash = p_token_hash and k.id = t.key_id
           and k.user_id = auth.uid() and k.withdrawn_at is null
           and t.created_at > now() - interval '1 hour'
           and not exists (select from auth.one_time_tokens o where o.token_hash = t.token_hash)
        returning t.key_id into kid;
    end if;
    if kid is null then
        raise exception using errcode = 'PT404', message = 'This Mac key is not known.';
    end if;
    insert into parlevo.mac_key_sessions (session_id, key_id) values (sid, kid)
        on conflict (session_id) do update set key_id = excluded.key_id;
    if nullif(btrim(coalesce(p_install, '')), '') is not null then
        update parlevo.mac_keys set install = left(btrim(p_install), 200) where id = kid;
    end if;
    return kid;
end
$$;

-- Only a Mac's session (one linked to its key by the proof above) gets a new key; it replaces the old
-- one when no other session holds that.
create or replace function parlevo.issue_mac_key(out mac_key text)
language plpgsql volatile security definer set search_path = '' as $$
declare
    sid uuid := parlevo.caller_session();
    kid uuid;
    old_key parlevo.mac_keys;
begin
    perform parlevo.require_live_session();
    select k.* into old_key from parlevo.mac_key_sessions s join parlevo.mac_keys k on k.id = s.key_id
     where s.session_id = sid and k.withdrawn_at is null;
    if not found then
        raise exception using errcode = 'PT403', message = 'Only a paired Mac can get a Mac key.';
    end if;
    select k.mac_key, k.key_id into mac_key, kid from parlevo.new_mac_key(auth.uid()) k;
    update parlevo.mac_keys set install = old_key.install where id = kid;
    update parlevo.mac_key_sessions set key_id = kid where session_id = sid;
    if not exists (select from parlevo.mac_key_sessions s where s.key_id = old_key.id) then
        update parlevo.mac_keys set withdrawn_at = now() where id = old_key.id and withdrawn_at is null;
        delete from parlevo.mac_key_tokens t where t.key_id = old_key.id;
    end if;
end
$$;

-- The auth service no longer tells the backend which token started a session: the proof does.
drop function parlevo.session_verified(text, uuid);

-- A hosted project whose auth still calls the access-token hook keeps signing in: it changes nothing.
create or replace function parlevo.access_token_hook(event jsonb) returns jsonb
language sql stable security definer set search_path = '' as $$
    select jsonb_build_object('claims', event -> 'claims')
$$;

-- ---- the key functions without a session -----------------------------------------------------------

-- The key's user and id; no row for a key unknown or withdrawn (the caller counts that as a failure).
drop function parlevo.mac_signin(text);
create function parlevo.mac_signin(p_key text) returns table (user_id uuid, key_id uuid)
language sql stable security definer set search_path = '' as $$
    select k.user_id, k.id from parlevo.mac_keys k
     where k.key_hash = parlevo.key_hash(coalesce(p_key, '')) and k.withdrawn_at is null
$$;

-- The watchdog's question; null (rather than false) for an unknown key, which the caller counts.
create or replace function parlevo.mac_command(p_key text) returns boolean
language plpgsql volatile security definer set search_path = '' as $$
declare
    k parlevo.mac_keys;
begin
    select * into k from parlevo.mac_keys m
     where m.key_hash = parlevo.key_hash(coalesce(p_key, '')) and m.withdrawn_at is null
       for update;
    if not found then
        return null;
    end if;
    if exists (select from parlevo.mac_commands c
                where c.user_id = k.user_id
                  and c.created_at > coalesce(k.commands_seen_at, k.created_at)) then
        update parlevo.mac_keys set commands_seen_at = now() where id = k.id;
        return true;
    end if;
    return false;
end
$$;

-- Whether `p_bucket` has used up its `p_limit` failures this minute. Counting them is take_attempt's.
create function parlevo.attempts_used_up(p_bucket text, p_limit integer) returns boolean
language sql stable security definer set search_path = '' as $$
    select coalesce((select a.count from parlevo.attempts a
                      where a.bucket = left(p_bucket, 200) and a.minute = date_trunc('minute', now())), 0)
           >= greatest(coalesce(p_limit, 1), 1)
$$;

-- ---- what the phone sees -------------------------------------------------------------------------

-- One row per key that is not withdrawn: its id (for withdraw_mac_keys), the install and name of the
-- Mac that holds it once that Mac has proven the key and checked in, when it was paired, the install's
-- last check-in, and whether that was within the last 90 seconds.
create function public.list_macs()
returns table (id uuid, install text, name text, paired_at timestamptz, last_check_in timestamptz, online boolean)
language sql stable security definer set search_path = '' as $$
    select k.id, k.install, i.name, k.created_at, i.last_seen,
           coalesce(i.last_seen > now() - interval '90 seconds', false)
      from parlevo.mac_keys k
      left join public.mac_installs i on i.user_id = k.user_id and i.install = k.install
     where k.user_id = auth.uid() and k.withdrawn_at is null
     order by k.created_at, k.id
$$;

revoke all on function public.list_macs(), public.withdraw_mac_keys(uuid) from public, anon;
grant execute on function public.list_macs(), public.withdraw_mac_keys(uuid) to authenticated;
revoke all on function parlevo.withdraw_keys(uuid, uuid), parlevo.withdraw_key_by_itself(text),
    parlevo.sessions_ended(), parlevo.password_changed(), parlevo.link_mac_session(text, text, text),
    parlevo.mac_signin(text), parlevo.attempts_used_up(text, integer) from public, anon, authenticated;
grant execute on function parlevo.link_mac_session(text, text, text) to authenticated;
grant execute on function parlevo.withdraw_key_by_itself(text), parlevo.mac_signin(text),
    parlevo.attempts_used_up(text, integer) to service_role;
