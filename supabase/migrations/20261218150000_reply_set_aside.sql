-- A reply to a question that the Mac cannot take (an answer over its limit, or one that does not
-- answer the questions asked) is set aside, with the reason on the progress line, only while it is
-- still the job's reply: the question is open again for the person's next answer, on every phone,
-- and an answer that landed meanwhile is never wiped. Runs as the caller, under the jobs' policies.
create function public.set_reply_aside(job_id uuid, reply jsonb, why text) returns boolean
language plpgsql volatile security invoker set search_path = '' as $$
declare
    changed integer;
begin
    update public.jobs j
       set ask_reply = null, progress = set_reply_aside.why
     where j.id = set_reply_aside.job_id and j.ask_reply = set_reply_aside.reply;
    get diagnostics changed = row_count;
    return changed = 1;
end
$$;

revoke all on function public.set_reply_aside(uuid, jsonb, text) from public, anon;
grant execute on function public.set_reply_aside(uuid, jsonb, text) to authenticated;
