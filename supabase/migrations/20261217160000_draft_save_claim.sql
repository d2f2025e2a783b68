-- Which Mac is saving a job to Drafts in Apple Mail. A draft_requested job is taken for saving through
-- claim_draft before Mail is asked, so that two Macs, or one Mac that stopped between Mail saving it
-- and the job being marked, never save it twice: a job with an owner here is not taken again, and a
-- Mac's recovery hands one whose owner has gone back to the phone. The phone may ignore the column.
alter table public.jobs add column saving_by text;

-- Takes the newest draft_requested job of the caller that no one is saving, records `mac` as the one
-- saving it, and returns it; the status stays draft_requested. Runs with the caller's rights, so
-- row-level security limits it to their own jobs; a row another transaction holds is skipped.
create function public.claim_draft(mac text)
returns setof public.jobs
language sql
volatile
security invoker
set search_path = ''
as $$
    update public.jobs as j
       set saving_by = mac
     where j.id = (select c.id
                     from public.jobs as c
                    where c.user_id = auth.uid()
                      and c.status = 'draft_requested'
                      and c.saving_by is null
                    order by c.created_at desc nulls last, c.id desc
                    limit 1
                      for update skip locked)
    returning j.*;
$$;

revoke execute on function public.claim_draft(text) from public, anon;
grant execute on function public.claim_draft(text) to authenticated, service_role;

-- A claim to save lasts only while the job waits to be saved: whatever moves the job on (the Mac's
-- outcome, the phone taking the draft back) frees it, so that a later "save to Drafts" can be taken.
create function public.jobs_end_saving()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
    if new.status is distinct from old.status then
        new.saving_by := null;
    end if;
    return new;
end
$$;

create trigger jobs_end_saving
    before update of status on public.jobs
    for each row execute function public.jobs_end_saving();
