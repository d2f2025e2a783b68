-- The tables the phone and the Mac share. Every row belongs to one user; row-level security lets a
-- signed-in user read and change only their own rows, and the anonymous role nothing.

create table public.jobs (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    created_at timestamptz not null default now(),
    transcript text not null,
    status text not null default 'queued',
    kind text,
    draft_from text,
    draft_to jsonb,
    draft_cc jsonb,
    draft_subject text,
    draft_body text,
    answer text,
    error text,
    revises uuid,
    follows uuid,
    session_id text,
    progress text,
    ask jsonb,
    ask_reply jsonb,
    sent_at timestamptz,
    finished_at timestamptz
);
-- claim_next looks for the oldest job of one user in one status.
create index jobs_claim on public.jobs (user_id, status, created_at, id);

create table public.senders (
    id uuid primary key default gen_random_uuid(),
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    created_at timestamptz not null default now(),
    address text not null,
    name text not null,
    use_for text,
    sign_off text,
    position integer
);
create index senders_user on public.senders (user_id, position desc nulls last);

-- One check-in row per Mac: the Mac upserts on the primary key.
create table public.macs (
    user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
    name text not null,
    last_seen timestamptz,
    claude_ok boolean,
    mail_ok boolean,
    primary key (user_id, name)
);

alter table public.jobs enable row level security;
alter table public.senders enable row level security;
alter table public.macs enable row level security;

create policy "own jobs" on public.jobs for all to authenticated
    using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()));
create policy "own senders" on public.senders for all to authenticated
    using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()));
create policy "own macs" on public.macs for all to authenticated
    using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()));

grant select, insert, update, delete on public.jobs, public.senders, public.macs to authenticated, service_role;

-- The phone and the Mac follow both tables live.
alter publication supabase_realtime add table public.jobs, public.senders;
