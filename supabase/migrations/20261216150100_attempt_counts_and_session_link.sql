-- Attempts at the functions that take a secret without a session (a pairing code, a Mac key), counted
-- per caller and minute in the database, so that every instance of the functions shares the count.

create table parlevo.attempts (
    bucket text not null,
    minute timestamptz not null,
    count integer not null,
    primary key (bucket, minute)
);
alter table parlevo.attempts enable row level security;

-- Counts one attempt in `p_bucket` (the function and the caller's address) and says whether it is
-- within `p_limit` attempts this minute. The count is kept even when the attempt then fails: call it
-- in a transaction of its own.
create function parlevo.take_attempt(p_bucket text, p_limit integer) returns boolean
language plpgsql volatile security definer set search_path = '' as $$
declare
    this_minute constant timestamptz := date_trunc('minute', now());
    n integer;
begin
    insert into parlevo.attempts as a (bucket, minute, count) values (left(p_bucket, 200), this_minute, 1)
        on conflict (bucket, minute) do update set count = a.count + 1
        returning a.count into n;
    if n = 1 then
        -- The first attempt of a minute clears what is older than the last one.
        delete from parlevo.attempts a where a.minute < this_minute - interval '1 minute';
    end if;
    return n <= greatest(coalesce(p_limit, 1), 1);
end
$$;

revoke all on function parlevo.take_attempt(text, integer) from public, anon, authenticated;
grant execute on function parlevo.take_attempt(text, integer) to service_role;

-- On a hosted project the auth service does not tell the backend which token hash started a session,
-- so the link between a session and the Mac key whose token started it is made by the access-token
-- hook, which the auth service runs whenever it issues an access token (config.toml turns it on).
--
-- Issuing a sign-in link replaces the user's earlier one on a hosted project, so at most one Mac token
-- of a user can still be used: when a new session of the user starts from a link (a magic link or its
-- code), the token it used is the newest of the user's Mac tokens that the auth service no longer
-- holds. Sessions that start otherwise (password, Apple, a refresh) are left alone.
create function parlevo.access_token_hook(event jsonb) returns jsonb
language plpgsql volatile security definer set search_path = '' as $$
declare
    sid uuid;
    uid uuid;
    used parlevo.mac_key_tokens;
begin
    begin
        sid := (event #>> '{claims,session_id}')::uuid;
        uid := (event ->> 'user_id')::uuid;
    exception when invalid_text_representation then
        sid := null;
    end;
    if sid is null or uid is null
       or coalesce(event ->> 'authentication_method', '') not in ('magiclink', 'otp')
       or exists (select from parlevo.mac_key_sessions s where s.session_id = sid) then
        return jsonb_build_object('claims', event -> 'claims');
    end if;
    select t.* into used from parlevo.mac_key_tokens t
      join parlevo.mac_keys k on k.id = t.key_id
     where k.user_id = uid
       and k.withdrawn_at is null
       and t.created_at > now() - interval '1 hour'
       and not exists (select from auth.one_time_tokens o where o.token_hash = t.token_hash)
     order by t.created_at desc
     limit 1;
    if found then
        begin
            perform parlevo.session_verified(used.token_hash, sid);
        exception when foreign_key_violation then
            -- The session is not visible to this transaction: leave it unlinked rather than refuse
            -- the sign-in.
            null;
        end;
        -- The user's older Mac tokens were replaced by the one just used.
        delete from parlevo.mac_key_tokens t using parlevo.mac_keys k
         where k.id = t.key_id and k.user_id = uid and t.created_at <= used.created_at;
    end if;
    return jsonb_build_object('claims', event -> 'claims');
end
$$;

grant usage on schema parlevo to supabase_auth_admin;
revoke all on function parlevo.access_token_hook(jsonb) from public, anon, authenticated, service_role;
grant execute on function parlevo.access_token_hook(jsonb) to supabase_auth_admin;

-- Tokens nobody used are cleared when new ones are issued.
create or replace function parlevo.remember_key_token(p_token_hash text, p_key_id uuid) returns void
language sql volatile security definer set search_path = '' as $$
    delete from parlevo.mac_key_tokens t where t.created_at < now() - interval '1 day';
    insert into parlevo.mac_key_tokens (token_hash, key_id) values (p_token_hash, p_key_id)
        on conflict (token_hash) do update set key_id = excluded.key_id;
$$;
