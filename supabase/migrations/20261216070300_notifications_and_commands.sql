-- What the Mac tells the phone about a job, and what the phone asks of the user's Macs.

create table parlevo.notifications (
    id bigserial primary key,
    user_id uuid not null references auth.users (id) on delete cascade,
    job_id uuid not null references public.jobs (id) on delete cascade,
    status text not null,
    created_at timestamptz not null default now()
);
create index notifications_user on parlevo.notifications (user_id, created_at);

create table parlevo.mac_commands (
    id bigserial primary key,
    user_id uuid not null references auth.users (id) on delete cascade,
    command text not null default 'restart',
    created_at timestamptz not null default now()
);
create index mac_commands_user on parlevo.mac_commands (user_id, created_at);

alter table parlevo.notifications enable row level security;
alter table parlevo.mac_commands enable row level security;

-- Records a notification for one of the caller's jobs, with the status it has now.
create function parlevo.notify(p_job_id text) returns void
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
    insert into parlevo.notifications (user_id, job_id, status) values (auth.uid(), job.id, job.status);
end
$$;

-- The phone asks the user's Macs to restart.
create function parlevo.mac_restart() returns void
language plpgsql volatile security definer set search_path = '' as $$
begin
    if auth.uid() is null then
        raise exception using errcode = 'PT401', message = 'Sign in first.';
    end if;
    insert into parlevo.mac_commands (user_id) values (auth.uid());
end
$$;

-- The watchdog of the Mac holding `p_key` asks whether to restart: true once for each request the
-- phone made after the key was issued and after the last true answer; false for an unknown key.
create function parlevo.mac_command(p_key text) returns boolean
language plpgsql volatile security definer set search_path = '' as $$
declare
    k parlevo.mac_keys;
begin
    select * into k from parlevo.mac_keys m
     where m.key_hash = parlevo.key_hash(coalesce(p_key, '')) and m.withdrawn_at is null
       for update;
    if not found then
        return false;
    end if;
    if exists (select from parlevo.mac_commands c
                where c.user_id = k.user_id
                  and c.created_at > coalesce(k.commands_seen_at, k.created_at)) then
        update parlevo.mac_keys set commands_seen_at = now() where id = k.id;
        return true;
    end if;
    return false;
end
$$;

revoke all on function parlevo.notify(text), parlevo.mac_restart(), parlevo.mac_command(text) from public, anon;
grant execute on function parlevo.notify(text), parlevo.mac_restart() to authenticated;
grant execute on function parlevo.mac_command(text) to service_role;
