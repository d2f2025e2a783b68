-- A permission question answered from a notification's Allow or Deny: the answer is written only while
-- the question `ask_id` is the job's open one and nothing answered it yet, so a tap applies once and
-- never to a newer question. Runs as the caller: the person's own jobs, their live session.
create function public.answer_ask(job_id uuid, ask_id text, allow boolean) returns boolean
language plpgsql volatile set search_path = '' as $$
declare
    changed integer;
begin
    perform parlevo.require_person();
    update public.jobs j
       set ask_reply = jsonb_build_object('id', j.ask -> 'id', 'allow', answer_ask.allow, 'always', false)
     where j.id = answer_ask.job_id and j.user_id = auth.uid()
       and j.ask_reply is null and j.ask ->> 'id' = answer_ask.ask_id
       and j.ask -> 'questions' is null;
    get diagnostics changed = row_count;
    return changed = 1;
end
$$;

revoke all on function public.answer_ask(uuid, text, boolean) from public, anon;
grant execute on function public.answer_ask(uuid, text, boolean) to authenticated;
