-- A job's history costs each change of the job less: the common change (a claim, a status moving on)
-- runs no query beyond the one that tells a Mac's session from the phone's, and the history's own
-- insert.
--
-- `job_actor` looked the session's key up together with the key's install in one join, so that a
-- phone's session paid for both tables; it now reads the link first and the key only when there is
-- one. `record_job_change` evaluated the "answered once" check, with its look at the earlier events,
-- as part of one condition on every change of a job that had a question; the look now runs only when
-- the update carries an answer to the open question.

create or replace function parlevo.job_actor(p_owner text) returns jsonb
language plpgsql stable as $$
declare
    claims jsonb := auth.jwt();
    sid text;
    held uuid;
    proved text;
    acting text;
    shown text;
begin
    if coalesce(claims ->> 'role', '') <> 'authenticated' then
        return '{"by": "backend"}';
    end if;
    sid := claims ->> 'session_id';
    if sid !~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
        return '{"by": "phone"}';
    end if;
    select s.key_id into held from parlevo.mac_key_sessions s where s.session_id = sid::uuid;
    if not found then
        return '{"by": "phone"}';
    end if;
    select k.install into proved from parlevo.mac_keys k where k.id = held;
    acting := coalesce(proved, p_owner);
    select i.name into shown from public.mac_installs i
     where i.user_id = auth.uid() and i.install = acting;
    if found then
        return jsonb_build_object('by', 'mac', 'mac', jsonb_build_object('install', acting, 'name', shown));
    end if;
    return jsonb_build_object('by', 'mac', 'mac',
        parlevo.without_nulls(jsonb_build_object('install', proved, 'name', case when proved is null then p_owner end)));
end
$$;

create or replace function parlevo.record_job_change() returns trigger
language plpgsql security definer set search_path = '' as $$
declare
    actor jsonb;
    detail jsonb;
    question text := new.ask ->> 'id';
begin
    if new.status is distinct from old.status then
        actor := parlevo.job_actor(new.claimed_by);
        detail := jsonb_build_object('from', old.status, 'to', new.status);
        if new.status = 'sent' then
            detail := detail || parlevo.without_nulls(jsonb_build_object(
                'recipients', parlevo.without_nulls(jsonb_build_object('to', new.draft_to, 'cc', new.draft_cc)),
                'sent_at', new.sent_at));
        elsif (new.kind, new.draft_from, new.draft_to, new.draft_cc, new.draft_subject, new.draft_body)
              is distinct from (old.kind, old.draft_from, old.draft_to, old.draft_cc, old.draft_subject, old.draft_body)
              and (new.draft_to is not null or new.draft_body is not null) then
            detail := detail || jsonb_build_object('draft', parlevo.without_nulls(jsonb_build_object(
                'kind', new.kind,
                'from', new.draft_from,
                'to', new.draft_to,
                'cc', new.draft_cc,
                'subject', new.draft_subject)));
        end if;
        if new.error is not null and (new.status = 'failed' or new.error is distinct from old.error) then
            detail := detail || jsonb_build_object('error', new.error);
        end if;
        insert into public.job_events (job_id, user_id, kind, detail)
        values (new.id, new.user_id, 'status', detail || actor);
    end if;

    if question is null then
        return null;
    end if;

    if question is distinct from old.ask ->> 'id' then
        actor := coalesce(actor, parlevo.job_actor(new.claimed_by));
        insert into public.job_events (job_id, user_id, kind, detail)
        values (new.id, new.user_id, 'asked', parlevo.without_nulls(jsonb_build_object(
            'question', new.ask -> 'id',
            'tool', new.ask -> 'tool',
            'what', new.ask -> 'what',
            'detail', new.ask -> 'detail',
            'questions', new.ask -> 'questions')) || actor);
    end if;

    -- An answer counts when it names the open question, the first time it does.
    if jsonb_typeof(new.ask_reply) = 'object' and new.ask_reply ->> 'id' = question
       and (old.ask_reply ->> 'id') is distinct from question then
        if not exists (select from public.job_events e
                        where e.job_id = new.id and e.kind = 'answered' and e.detail ->> 'question' = question) then
            actor := coalesce(actor, parlevo.job_actor(new.claimed_by));
            insert into public.job_events (job_id, user_id, kind, detail)
            values (new.id, new.user_id, 'answered', parlevo.without_nulls(jsonb_build_object(
                'question', new.ask -> 'id',
                'allow', new.ask_reply -> 'allow',
                'always', new.ask_reply -> 'always',
                'answers', new.ask_reply -> 'answers')) || actor);
        end if;
    end if;
    return null;
end
$$;
