#!/usr/bin/env bash
# chaos.sh BUILD [JOBS=30] [KILLS=10] [SEED=13]: dictates JOBS jobs of every kind (answers, emails sent
# at once, held texts the phone approves, permission questions the phone allows) while Parlevo is
# killed with SIGKILL at random moments KILLS times and started again. Once everything has settled it
# prints how many jobs were stuck (not in an end state, nor a draft back on the phone with the reason),
# lost (failed without one of the recovery sentences, or reported sent with nothing sent) and sent
# twice, and fails unless all three are 0. The same seed gives the same jobs, answers and kill moments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: chaos.sh BUILD [JOBS] [KILLS] [SEED]}
jobs=${2:-30}
kills=${3:-10}
seed=${4:-13}
# shellcheck source=../../support/e2e_harness.sh
source "$here/../../support/e2e_harness.sh"
harness_private_network "$0" "$@"

harness_test chaos
sender=chaos@parlevo.test
RANDOM=$seed

# Job N is of kind N's pick; its transcript carries "[N]", which picks its own scenario, so every
# message it sends is recognisable as N's.
kinds=(answer email text question)
kind_of=()
scenario=$work/scenario.json
{
    echo '{"scenarios": ['
    for ((n = 1; n <= jobs; n++)); do
        kind=${kinds[RANDOM % 4]}
        kind_of[n]=$kind
        think=$((200 + RANDOM % 1500))
        steps="[{\"text\": \"Working on $n\"}, {\"sleep\": $think}]"
        case $kind in
        answer) end="\"answer\": \"Answer $n\"" ;;
        email) end="\"email\": {\"from\": \"$sender\", \"to\": [\"sam@example.com\"], \"subject\": \"Chaos $n\", \"body\": \"Chaos $n\", \"hold\": false}" ;;
        text) end="\"text\": {\"to\": [\"+447700900123\"], \"body\": \"Chaos $n\", \"hold\": true}" ;;
        question)
            steps="[{\"text\": \"Asking for $n\"}, {\"permission\": {\"input\": {\"command\": \"touch f$n\"}}}, {\"sleep\": $think}]"
            end="\"answer\": \"Made $n\""
            ;;
        esac
        echo "  {\"when\": \"[$n]\", \"steps\": $steps, $end},"
    done
    echo '  {"answer": "Done."}'
    echo ']}'
} >"$scenario"

harness_step "start the backend, the account and Parlevo"
harness_start_localbase "$work/localbase.log" 54321 || harness_fail "localbase did not start"
harness_account "$sender" 'chaos password' "Chaos" || harness_fail "no account"
harness_mac_home "$work/home" "$scenario" "$here/contacts.json"
harness_pair_headless || harness_fail "pairing did not finish"
harness_start_worker "$work" "$harness_log" 60
user=$(harness_sql "select id from auth.users where email = '$sender'")

# The person at the phone: allows every open question and approves every held draft, with the writes
# the phone stand-in makes (straight to the database: starting node for each would take longer than
# the jobs do on a busy machine).
phone_pass() {
    harness_sql "update public.jobs set ask_reply = jsonb_build_object('id', ask -> 'id', 'allow', true, 'always', false)
        where ask is not null and ask_reply is null;
        update public.jobs set status = 'send_requested' where status = 'drafted' and error is null" >/dev/null
}
phone_for() {
    local until=$((SECONDS + $1))
    while ((SECONDS < until)); do
        phone_pass
        sleep 0.3
    done
}

harness_step "dictate $jobs jobs while Parlevo is killed $kills times"
declare -A id_of=()
n=0
for ((round = 1; round <= kills; round++)); do
    # This round's share of the jobs, then a random while of work before the kill.
    share=$(((jobs * round) / kills))
    while ((n < share)); do
        n=$((n + 1))
        id_of[$n]=$(harness_sql "insert into public.jobs (user_id, transcript, status)
            values ('$user', 'Please do [$n] (${kind_of[n]})', 'queued') returning id")
    done
    phone_for $((1 + RANDOM % 4))
    harness_stop_parlevo KILL
    harness_start_worker "$work" "$harness_log" 60
done

harness_step "let everything settle"
settled() {
    phone_pass
    [[ $(harness_sql "select count(*) from public.jobs where status not in
        ('answered', 'sent', 'in_mail_drafts', 'discarded', 'failed')
        and not (status = 'drafted' and error is not null)") == 0 ]]
}
deadline=$((SECONDS + 60 + jobs))
until settled || ((SECONDS > deadline)); do sleep 0.5; done

harness_step "count what went wrong"
outbox=$HOME/.stand-ins/outbox
chat=$HOME/Library/Messages/chat.db
recovered=("The Mac stopped while Claude was working on this, so it may be partly done. Reply to carry on from where it stopped."
    "The Mac stopped while Claude was working on this, so it may be partly done. Dictate it again."
    "The Mac stopped while sending this. Check Sent in Apple Mail before dictating it again.")
stuck=0 lost=0 twice=0
for ((n = 1; n <= jobs; n++)); do
    id=${id_of[$n]}
    IFS='|' read -r status error < <(harness_sql "select status, coalesce(error, '') from public.jobs where id = '$id'")
    went=0
    case ${kind_of[n]} in
    email) went=$(cat "$outbox"/*-send.json 2>/dev/null | grep -c "\"subject\": \"Chaos $n\"" || true) ;;
    text) went=$(sqlite3 "$chat" "select count(*) from message where text = 'Chaos $n'") ;;
    esac
    problem=
    case $status in
    answered | sent | in_mail_drafts | discarded | failed) ;;
    drafted) [[ -n $error ]] || problem=stuck ;;
    *) problem=stuck ;;
    esac
    if [[ $status == failed ]]; then
        known=0
        for sentence in "${recovered[@]}"; do [[ $error == "$sentence" ]] && known=1; done
        ((known)) || problem=lost
    fi
    [[ $status == sent ]] && ((went == 0)) && problem=lost
    ((went > 1)) && problem=twice
    case $problem in
    stuck) stuck=$((stuck + 1)) ;;
    lost) lost=$((lost + 1)) ;;
    twice) twice=$((twice + 1)) ;;
    esac
    [[ -n $problem ]] && echo "job $n (${kind_of[n]}, $id): $problem: $status${error:+ \"$error\"}, sent $went times"
done
echo "$jobs jobs, $kills kills: $stuck stuck, $lost lost, $twice sent twice"
echo "by status: $(harness_sql "select string_agg(status || ' ' || n, ', ') from
    (select status, count(*) n from public.jobs group by status order by status) s")"
((stuck == 0 && lost == 0 && twice == 0)) || harness_fail "$stuck stuck, $lost lost, $twice sent twice"
