-- Pairing codes and Mac keys. The tables live in the private schema `parlevo`, which the REST API does
-- not expose; the functions below are the only way in. Those that cross users run as their owner
-- (security definer) with a fixed search_path, and each is granted only to the role that calls it:
-- `authenticated` for what the signed-in phone or Mac asks, `service_role` for the steps the
-- functions service takes on behalf of a caller without a session.
--
-- Errors meant for the person holding the phone or the Mac use SQLSTATE PT<http status>, with the
-- sentence to show as the message.

create schema if not exists parlevo;
grant usage on schema parlevo to authenticated, service_role;

-- A code the phone shows and the Mac types: valid once, for 10 minutes.
create table parlevo.pairing_codes (
    code text primary key,
    user_id uuid not null references auth.users (id) on delete cascade,
    created_at timestamptz not null default now(),
    expires_at timestamptz not null default now() + interval '10 minutes',
    used_at timestamptz
);

-- A Mac key, kept only as its SHA-256 hash.
create table parlevo.mac_keys (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null references auth.users (id) on delete cascade,
    key_hash text not null unique,
    created_at timestamptz not null default now(),
    withdrawn_at timestamptz,
    -- Restart requests up to this time have been answered for this Mac.
    commands_seen_at timestamptz
);

-- A sign-in token issued for a key, until the session it starts is known.
create table parlevo.mac_key_tokens (
    token_hash text primary key,
    key_id uuid not null references parlevo.mac_keys (id) on delete cascade,
    created_at timestamptz not null default now()
);

-- Which key each auth session holds: withdrawing "this Mac's key" means the key of the caller's session.
-- Refreshes keep a session's id, so the link lasts as long as the session.
create table parlevo.mac_key_sessions (
    session_id uuid primary key references auth.sessions (id) on delete cascade,
    key_id uuid not null references parlevo.mac_keys (id) on delete cascade
);
create index mac_key_sessions_key on parlevo.mac_key_sessions (key_id);

alter table parlevo.pairing_codes enable row level security;
alter table parlevo.mac_keys enable row level security;
alter table parlevo.mac_key_tokens enable row level security;
alter table parlevo.mac_key_sessions enable row level security;

create function parlevo.key_hash(p_key text) returns text
language sql immutable set search_path = '' as $$
    select encode(extensions.digest(convert_to(p_key, 'UTF8'), 'sha256'), 'hex')
$$;

-- New Mac key text for `p_user`: 64 hex digits of randomness. Returns the key and its row id.
create function parlevo.new_mac_key(p_user uuid, out mac_key text, out key_id uuid)
language plpgsql volatile security definer set search_path = '' as $$
begin
    mac_key := encode(extensions.gen_random_bytes(32), 'hex');
    insert into parlevo.mac_keys (user_id, key_hash) values (p_user, parlevo.key_hash(mac_key))
        returning id into key_id;
end
$$;

-- The phone asks for a pairing code: XXXX-XXXX from letters and digits that cannot be mistaken for
-- each other (no I, L, O, 0 or 1).
create function parlevo.pair_start(out code text, out expires_at timestamptz)
language plpgsql volatile security definer set search_path = '' as $$
declare
    alphabet constant text := 'ABCDEFGHJKMNPQRSTUVWXYZ23456789';
    uid uuid := auth.uid();
    b integer;
begin
    if uid is null then
        raise exception using errcode = 'PT401', message = 'Sign in on the phone first.';
    end if;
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

-- The Mac types the code: it is used up, and the Mac gets a key for the code's user.
create function parlevo.pair_finish(p_code text, out user_id uuid, out key_id uuid, out mac_key text)
language plpgsql volatile security definer set search_path = '' as $$
declare
    found_code parlevo.pairing_codes;
begin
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
    select k.mac_key, k.key_id into mac_key, key_id from parlevo.new_mac_key(user_id) k;
end
$$;

-- The Mac signs in again with its key.
create function parlevo.mac_signin(p_key text, out user_id uuid, out key_id uuid)
language plpgsql stable security definer set search_path = '' as $$
begin
    select k.user_id, k.id into user_id, key_id from parlevo.mac_keys k
     where k.key_hash = parlevo.key_hash(coalesce(p_key, '')) and k.withdrawn_at is null;
    if not found then
        raise exception using errcode = 'PT404', message = 'This Mac key is not known.';
    end if;
end
$$;

-- The sign-in token issued for a key (by pair-finish or mac-signin) carries the key to the session that
-- verifying it starts.
create function parlevo.remember_key_token(p_token_hash text, p_key_id uuid) returns void
language sql volatile security definer set search_path = '' as $$
    insert into parlevo.mac_key_tokens (token_hash, key_id) values (p_token_hash, p_key_id)
        on conflict (token_hash) do update set key_id = excluded.key_id;
$$;

-- Called by the auth service when a token hash has started a session.
create function parlevo.session_verified(p_token_hash text, p_session_id uuid) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
    kid uuid;
begin
    delete from parlevo.mac_key_tokens t where t.token_hash = p_token_hash returning t.key_id into kid;
    if kid is not null then
        insert into parlevo.mac_key_sessions (session_id, key_id) values (p_session_id, kid)
            on conflict (session_id) do update set key_id = excluded.key_id;
    end if;
end
$$;

-- The caller's session id, from the access token.
create function parlevo.caller_session() returns uuid
language plpgsql stable set search_path = '' as $$
declare
    sid text := auth.jwt() ->> 'session_id';
begin
    if auth.uid() is null or sid is null then
        raise exception using errcode = 'PT401', message = 'Sign in first.';
    end if;
    return sid::uuid;
end
$$;

-- A signed-in Mac without a key asks for one; it is linked to the caller's session. A key the session
-- held before is withdrawn when no other session holds it.
create function parlevo.issue_mac_key(out mac_key text)
language plpgsql volatile security definer set search_path = '' as $$
declare
    sid uuid := parlevo.caller_session();
    kid uuid;
    old_kid uuid;
begin
    select s.key_id into old_kid from parlevo.mac_key_sessions s where s.session_id = sid;
    select k.mac_key, k.key_id into mac_key, kid from parlevo.new_mac_key(auth.uid()) k;
    insert into parlevo.mac_key_sessions (session_id, key_id) values (sid, kid)
        on conflict (session_id) do update set key_id = excluded.key_id;
    if old_kid is not null
       and not exists (select from parlevo.mac_key_sessions s where s.key_id = old_kid) then
        update parlevo.mac_keys set withdrawn_at = now() where id = old_kid and withdrawn_at is null;
    end if;
end
$$;

-- Withdraws the key of the caller's session (this Mac's key), leaving the user's other Macs' keys.
-- Returns how many keys were withdrawn.
create function parlevo.withdraw_mac_key() returns integer
language plpgsql volatile security definer set search_path = '' as $$
declare
    sid uuid := parlevo.caller_session();
    n integer;
begin
    with gone as (
        update parlevo.mac_keys k set withdrawn_at = now()
         where k.id in (select s.key_id from parlevo.mac_key_sessions s where s.session_id = sid)
           and k.withdrawn_at is null
        returning k.id
    ), unlinked as (
        delete from parlevo.mac_key_sessions s where s.key_id in (select id from gone)
    )
    select count(*) into n from gone;
    return n;
end
$$;

revoke all on all functions in schema parlevo from public, anon;
grant execute on function parlevo.pair_start() to authenticated;
grant execute on function parlevo.issue_mac_key(), parlevo.withdraw_mac_key(), parlevo.caller_session()
    to authenticated;
grant execute on function parlevo.pair_finish(text), parlevo.mac_signin(text),
    parlevo.remember_key_token(text, uuid), parlevo.session_verified(text, uuid) to service_role;
