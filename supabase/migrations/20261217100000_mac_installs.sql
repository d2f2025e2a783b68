-- One row per Parlevo install: the identity a Mac claims jobs under, with the name it shows and its last
-- check-in. Two Macs may share a name (a new Mac set up beside the old one); they never share an
-- install, so whether a claimed job's holder is still alive is judged per install. The phone keeps
-- reading `macs` and may ignore this table.
create table public.mac_installs (
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    install text not null,
    name text not null,
    last_seen timestamptz,
    primary key (user_id, install)
);

alter table public.mac_installs enable row level security;
create policy "own mac installs" on public.mac_installs for all to authenticated
    using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()));
grant select, insert, update, delete on public.mac_installs to authenticated, service_role;

-- A Mac's check-in: its `macs` row by name, as the phone knows it, and its install's row, in one
-- transaction. `last_seen` is the Mac's own time, as in every timestamp the Mac writes.
create function public.mac_check_in(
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
    insert into public.mac_installs as i (user_id, install, name, last_seen)
    values (auth.uid(), mac_check_in.install, mac_check_in.name, mac_check_in.last_seen)
    on conflict (user_id, install) do update
        set name = excluded.name, last_seen = excluded.last_seen;
$$;

revoke execute on function public.mac_check_in(text, text, timestamptz, boolean, boolean) from public, anon;
grant execute on function public.mac_check_in(text, text, timestamptz, boolean, boolean)
    to authenticated, service_role;
