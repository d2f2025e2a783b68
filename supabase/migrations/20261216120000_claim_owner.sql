-- Which Mac holds a job it claimed. The Mac passes its name as its `macs` row knows it; a caller that
-- passes none (the two-argument call) leaves the job unowned, which a Mac's recovery treats as left
-- over by a run that has gone. The phone may ignore the column.
alter table public.jobs add column claimed_by text;

drop function public.claim_next(text, text);

-- Moves at most one of the caller's jobs from `want` to `becomes`, oldest first, records `mac` as its
-- owner, and returns it. Runs with the caller's rights, so row-level security limits it to their own
-- jobs. A row another transaction holds is skipped rather than waited for, so two callers never get
-- the same job. The chosen row stays locked until the update, so its status cannot change in between.
create function public.claim_next(want text, becomes text, mac text default null)
returns setof public.jobs
language sql
volatile
security invoker
set search_path = ''
as $$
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
$$;

revoke execute on function public.claim_next(text, text, text) from public, anon;
grant execute on function public.claim_next(text, text, text) to authenticated, service_role;
