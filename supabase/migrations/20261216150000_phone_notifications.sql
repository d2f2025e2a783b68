-- Notifications the phone reads through realtime: one row per call of `notify`, readable by the job's
-- owner only. The phone subscribes to inserts of this table; a push service, when there is one, is
-- called by the notify function beside the insert.

create table public.phone_notifications (
    id bigserial primary key,
    user_id uuid not null references auth.users (id) on delete cascade,
    job_id uuid not null references public.jobs (id) on delete cascade,
    status text not null,
    created_at timestamptz not null default now()
);
create index phone_notifications_user on public.phone_notifications (user_id, created_at);

alter table public.phone_notifications enable row level security;
create policy "own notifications" on public.phone_notifications for select to authenticated
    using (user_id = auth.uid());
-- Rows are written by parlevo.notify only; clients read them.
revoke all on public.phone_notifications from anon, authenticated;
grant select on public.phone_notifications to authenticated;
grant select, insert, update, delete on public.phone_notifications to service_role;

alter publication supabase_realtime add table public.phone_notifications;

-- The private table the notifications were kept in before: its rows move over.
insert into public.phone_notifications (user_id, job_id, status, created_at)
    select user_id, job_id, status, created_at from parlevo.notifications order by id;
drop table parlevo.notifications;

create or replace function parlevo.notify(p_job_id text) returns void
language plpgsql volatile security definer set search_path = '' as $$
declare
    job record;
begin
    if auth.uid() is null then
        raise exception using errcode = 'PT401', message = 'Sign in first.';
    end if;
    select j.id, j.status into job from public.jobs j
     where j.id::text = lower(btrim(coalesce(p_job_id, ''))) and j.user_id = auth.uid();
    if not found then
        raise exception using errcode = 'PT404', message = 'There is no such job.';
    end if;
    insert into public.phone_notifications (user_id, job_id, status) values (auth.uid(), job.id, job.status);
end
$$;
