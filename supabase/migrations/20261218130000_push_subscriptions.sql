-- The person's browsers that take Web Push notices about their jobs.
--
-- A subscription is stored by a live session of the person (never a Mac's) through
-- public.save_push_subscription, and belongs to that session: it ends when the session ends (sign-out
-- on the device, sign-out everywhere, a password change), since the row goes with the session's row.
-- An endpoint belongs to one user at a time: storing it again, from whoever, moves it. Only https
-- endpoints of the browsers' push services are taken, so `notify` never posts to an address a client
-- chose; parlevo.extra_push_services lets a test's push service in.

create table public.push_subscriptions (
    id bigserial primary key,
    user_id uuid not null references auth.users (id) on delete cascade,
    endpoint text not null unique,
    p256dh text not null,
    auth text not null,
    session_id uuid not null references auth.sessions (id) on delete cascade,
    created_at timestamptz not null default now(),
    last_delivered_at timestamptz
);
create index push_subscriptions_user on public.push_subscriptions (user_id);
create index push_subscriptions_session on public.push_subscriptions (session_id);

alter table public.push_subscriptions enable row level security;
create policy "own subscriptions read by a live session" on public.push_subscriptions for select to authenticated
    using (user_id = (select auth.uid()) and (select parlevo.session_alive()));
-- Written only through the functions below (and by the functions service that delivers).
revoke all on public.push_subscriptions from anon, authenticated;
grant select on public.push_subscriptions to authenticated;
grant select, insert, update, delete on public.push_subscriptions to service_role;
grant usage on sequence public.push_subscriptions_id_seq to service_role;

-- Origins (scheme, host and port, e.g. https://127.0.0.1:8443) taken besides the browsers' push
-- services. Empty on a real project; a test adds its own push service here.
create table parlevo.extra_push_services (
    origin text primary key
);
revoke all on parlevo.extra_push_services from public, anon, authenticated;

-- Whether `endpoint` is an https address of a browser's push service (or of an extra one).
create function parlevo.push_endpoint_allowed(endpoint text) returns boolean
language sql stable security definer set search_path = '' as $$
    select coalesce(endpoint, '') ~ '^https://[^/?#@\s]+/[^\s]*$'
       and length(endpoint) <= 1024
       and ((substring(endpoint from '^https://([^/?#:]+)(?::443)?/') in
                ('fcm.googleapis.com', 'updates.push.services.mozilla.com', 'web.push.apple.com')
             or substring(endpoint from '^https://([^/?#:]+)(?::443)?/') ~ '^[a-z0-9-]+\.notify\.windows\.com$')
            or exists (select from parlevo.extra_push_services e
                        where substring(endpoint from '^(https://[^/?#]+)/') = e.origin))
$$;

-- Stores the caller's browser subscription for this session; a subscription of the same endpoint,
-- whoever stored it, is replaced.
create function public.save_push_subscription(endpoint text, p256dh text, auth_secret text) returns void
language plpgsql volatile security definer set search_path = '' as $$
begin
    perform parlevo.require_person();
    if not parlevo.push_endpoint_allowed(endpoint) then
        raise exception using errcode = 'PT400', message = 'This browser''s push service is not one Parlevo can reach.';
    end if;
    if coalesce(p256dh, '') !~ '^[A-Za-z0-9_-]{80,100}={0,2}$' or coalesce(auth_secret, '') !~ '^[A-Za-z0-9_-]{16,30}={0,2}$' then
        raise exception using errcode = 'PT400', message = 'The subscription''s keys are not readable.';
    end if;
    insert into public.push_subscriptions (user_id, endpoint, p256dh, auth, session_id)
    values (auth.uid(), endpoint, p256dh, auth_secret, parlevo.caller_session_id())
    on conflict on constraint push_subscriptions_endpoint_key do update
        set user_id = excluded.user_id, p256dh = excluded.p256dh, auth = excluded.auth,
            session_id = excluded.session_id, created_at = now(), last_delivered_at = null;
end
$$;

-- Removes the caller's subscription of `endpoint`, if it is theirs.
create function public.remove_push_subscription(endpoint text) returns void
language plpgsql volatile security definer set search_path = '' as $$
begin
    perform parlevo.require_live_session();
    delete from public.push_subscriptions s
     where s.endpoint = remove_push_subscription.endpoint and s.user_id = auth.uid();
end
$$;

revoke all on function parlevo.push_endpoint_allowed(text) from public, anon, authenticated;
revoke all on function public.save_push_subscription(text, text, text), public.remove_push_subscription(text)
    from public, anon;
grant execute on function public.save_push_subscription(text, text, text), public.remove_push_subscription(text)
    to authenticated;
