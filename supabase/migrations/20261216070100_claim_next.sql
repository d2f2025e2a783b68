-- Moves at most one of the caller's jobs from `want` to `becomes`, oldest first, and returns it.
-- Runs with the caller's rights, so row-level security limits it to their own jobs. A row another
-- transaction holds is skipped rather than waited for, so two callers never get the same job. The
-- chosen row stays locked until the update, so its status cannot change in between.
create function public.claim_next(want text, becomes text)
returns setof public.jobs
language sql
volatile
security invoker
set search_path = ''
as $$
    update public.jobs as j
       set status = becomes
     where j.id = (select c.id
                     from public.jobs as c
                    where c.user_id = auth.uid()
                      and c.status = want
                    order by c.created_at, c.id
                    limit 1
                      for update skip locked)
    returning j.*;
$$;

revoke execute on function public.claim_next(text, text) from public, anon;
grant execute on function public.claim_next(text, text) to authenticated, service_role;
