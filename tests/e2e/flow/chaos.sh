#!/usr/bin/env bash
# chaos.sh BUILD [JOBS=30] [KILLS=10] [SEED=13]: dictates JOBS jobs of every kind (answers, emails sent
# at once, held texts the phone approves, held emails the phone asks to keep in Drafts, permission
# questions the phone allows) while Parlevo is killed with SIGKILL at random moments KILLS times and
# started again. Some messages meet faults of Mail and Messages: a script that never returns, before
# or after the message went; a text Messages never confirms; Parlevo dying between Mail saving a draft
# and the job recording it; four more jobs meet such faults after the last kill, with nothing to cut
# them short. The phone sends again whatever comes back with recipients still owed. Once
# everything has settled it prints how many jobs were stuck (not in an end state, nor a draft back on
# the phone with the reason), lost (failed without a recovery or "not confirmed" sentence, reported
# sent with nothing sent, or reported not sent when it went) and sent twice, and fails unless all
# three are 0. The same seed gives the same jobs, answers, faults and kill moments.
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
# message it sends is recognisable as N's. Its messages go to recipients of its own (all in Contacts),
# so that a fault can be asked for one job alone.
kinds=(answer email text question draft)
# After the kills, jobs whose messages meet the faults with nothing to cut them short: an email whose
# script never returns before Mail sent it, one whose script never returns after; a text to two whose
# script never returns after the first went, and one whose first Messages never confirms.
late_kinds=(email email text text) late_faults=(0 1 1 2)
kind_of=()
scenario=$work/scenario.json
contacts=$work/contacts.json
faults=$work/osascript.json
mail_faults=() message_faults=() contact_rows=() hangs=0
{
    echo '{"scenarios": ['
    for ((n = 1; n <= jobs + ${#late_kinds[@]}; n++)); do
        kind=${kinds[RANDOM % 5]}
        ((n > jobs)) && kind=${late_kinds[n - jobs - 1]}
        kind_of[n]=$kind
        think=$((200 + RANDOM % 1500))
        steps="[{\"text\": \"Working on $n\"}, {\"sleep\": $think}]"
        address=chaos$n@example.com
        first=$(printf '+4477009%05d' "$n") second=$(printf '+4477008%05d' "$n")
        case $kind in
        answer) end="\"answer\": \"Answer $n\"" ;;
        email | draft)
            hold=false
            [[ $kind == draft ]] && hold=true
            end="\"email\": {\"from\": \"$sender\", \"to\": [\"$address\"], \"subject\": \"Chaos $n\", \"body\": \"Chaos $n\", \"hold\": $hold}"
            contact_rows+=("{\"name\": \"Chaos $n\", \"emails\": [{\"value\": \"$address\"}]}")
            fault=$((RANDOM % 6))
            ((n > jobs)) && fault=${late_faults[n - jobs - 1]}
            if [[ $kind == email ]] && ((fault == 0)); then
                mail_faults+=("\"$address\": \"hang\"") hangs=$((hangs + 1))
            elif [[ $kind == email ]] && ((fault == 1)); then
                mail_faults+=("\"$address\": \"hang after\"") hangs=$((hangs + 1))
            elif [[ $kind == draft ]] && ((fault < 2)); then
                mail_faults+=("\"$address\": \"kill app after\"")
            fi
            ;;
        text)
            to="\"$first\"" && ((n % 2 == 0 || n > jobs)) && to="$to, \"$second\""
            end="\"text\": {\"to\": [$to], \"body\": \"Chaos $n\", \"hold\": true}"
            contact_rows+=("{\"name\": \"Chaos $n\", \"phones\": [{\"value\": \"$first\"}, {\"value\": \"$second\"}]}")
            fault=$((RANDOM % 6))
            ((n > jobs)) && fault=${late_faults[n - jobs - 1]}
            case $fault in
            0) message_faults+=("\"$first\": \"hang\"") hangs=$((hangs + 1)) ;;
            1) message_faults+=("\"$first\": \"sent then hang\"") hangs=$((hangs + 1)) ;;
            2) message_faults+=("\"$first\": \"accepted\"") ;;
            esac
            ;;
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
join_by_comma() { local IFS=,; echo "$*"; }
echo "[$(join_by_comma "${contact_rows[@]}")]" >"$contacts"
echo "{\"mail\": {\"recipients\": {$(join_by_comma "${mail_faults[@]}")}},
 \"messages\": {\"outcomes\": {$(join_by_comma "${message_faults[@]}")}}}" >"$faults"

harness_step "start the backend, the account and Parlevo"
harness_start_localbase "$work/localbase.log" 54321 || harness_fail "localbase did not start"
harness_account "$sender" 'chaos password' "Chaos" || harness_fail "no account"
harness_mac_home "$work/home" "$scenario" "$contacts"
cp "$faults" "$HOME/.stand-ins/osascript.json"
harness_pair_headless || harness_fail "pairing did not finish"
harness_start_worker "$work" "$harness_log" 60
user=$(harness_sql "select id from auth.users where email = '$sender'")

# The person at the phone: allows every open question, keeps the held emails of kind draft in Drafts,
# approves every other held draft, and sends again whatever came back with recipients still owed, with
# the writes the phone stand-in makes (straight to the database: starting node for each would take
# longer than the jobs do on a busy machine).
phone_pass() {
    harness_sql "update public.jobs set ask_reply = jsonb_build_object('id', ask -> 'id', 'allow', true, 'always', false)
        where ask is not null and ask_reply is null;
        update public.jobs set status = 'draft_requested'
        where status = 'drafted' and error is null and transcript like '% (draft)';
        update public.jobs set status = 'send_requested'
        where status = 'drafted' and (error is null or error like '%Not yet sent to %')" >/dev/null
}
# Parlevo started again when a fault killed it (as the keep-open watchdog would).
revive() {
    local pid
    pid=$(harness_parlevo_pid) || return 0
    kill -0 "$pid" 2>/dev/null && return 0
    harness_stop_parlevo KILL
    harness_start_worker "$work" "$harness_log" 60
}
phone_for() {
    local until=$((SECONDS + $1))
    while ((SECONDS < until)); do
        phone_pass
        revive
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

harness_step "dictate ${#late_kinds[@]} jobs whose messages meet faults, with no more kills"
for ((n = jobs + 1; n <= jobs + ${#late_kinds[@]}; n++)); do
    id_of[$n]=$(harness_sql "insert into public.jobs (user_id, transcript, status)
        values ('$user', 'Please do [$n] (${kind_of[n]})', 'queued') returning id")
done

harness_step "let everything settle"
settled() {
    phone_pass
    revive
    [[ $(harness_sql "select count(*) from public.jobs where status not in
        ('answered', 'sent', 'in_mail_drafts', 'discarded', 'failed')
        and not (status = 'drafted' and error is not null)") == 0 ]]
}
# Each script that never returns holds the one sending lane for its limit (36 s at this scale).
deadline=$((SECONDS + 60 + jobs + 40 * hangs))
until settled || ((SECONDS > deadline)); do sleep 0.5; done

harness_step "count what went wrong"
outbox=$HOME/.stand-ins/outbox
chat=$HOME/Library/Messages/chat.db
recovered=("The Mac stopped while Claude was working on this, so it may be partly done. Reply to carry on from where it stopped."
    "The Mac stopped while Claude was working on this, so it may be partly done. Dictate it again."
    "The Mac stopped while sending this. Check Sent in Apple Mail before dictating it again."
    "The Mac stopped while saving this to Drafts. Check Drafts in Apple Mail before saving it again.")
stuck=0 lost=0 twice=0
for ((n = 1; n <= jobs + ${#late_kinds[@]}; n++)); do
    id=${id_of[$n]}
    IFS='|' read -r status error < <(harness_sql "select status, coalesce(error, '') from public.jobs where id = '$id'")
    went=0 most=0
    case ${kind_of[n]} in
    email) went=$(cat "$outbox"/*-send.json 2>/dev/null | grep -c "\"subject\": \"Chaos $n\"" || true) most=$went ;;
    draft) went=$(cat "$outbox"/*-draft.json 2>/dev/null | grep -c "\"subject\": \"Chaos $n\"" || true) most=$went ;;
    text)
        # Every row Messages took counts, confirmed or not; "most" is the most any one number got.
        IFS='|' read -r went most < <(sqlite3 "$chat" "select count(*), coalesce(max(c), 0) from
            (select count(*) c from message m join handle h on h.ROWID = m.handle_id
             where m.text = 'Chaos $n' and m.error = 0 group by h.id)")
        ;;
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
        [[ $error == *"Not confirmed for "* ]] && known=1
        ((known)) || problem=lost
    fi
    [[ $status == sent || $status == in_mail_drafts ]] && ((went == 0)) && problem=lost
    [[ $error == "Not sent: "* || $error == "Not saved to Drafts: "* ]] && ((went > 0)) && problem=lost
    ((most > 1)) && problem=twice
    case $problem in
    stuck) stuck=$((stuck + 1)) ;;
    lost) lost=$((lost + 1)) ;;
    twice) twice=$((twice + 1)) ;;
    esac
    [[ -n $problem ]] && echo "job $n (${kind_of[n]}, $id): $problem: $status${error:+ \"$error\"}, went $went times"
done
echo "$((jobs + ${#late_kinds[@]})) jobs, $kills kills: $stuck stuck, $lost lost, $twice sent twice"
echo "by status: $(harness_sql "select string_agg(status || ' ' || n, ', ') from
    (select status, count(*) n from public.jobs group by status order by status) s")"
echo "by sentence: $(harness_sql "select string_agg(e || ' ' || n, '; ') from
    (select coalesce(left(error, 45), 'none') e, count(*) n from public.jobs group by 1 order by 1) s")"
# The late jobs met their faults whole: the emails may have gone and are not sent again; each text
# went to its second number once the phone sent what was still owed.
for ((n = jobs + 1; n <= jobs + ${#late_kinds[@]}; n++)); do
    outcome=$(harness_job "${id_of[$n]}" "status || ' ' || coalesce(error, '')")
    case ${kind_of[n]} in
    email) [[ $outcome == "failed Not confirmed for chaos$n@example.com: "* ]] ;;
    text) [[ $outcome == "sent " ]] ;;
    esac || harness_fail "job $n (${kind_of[n]}) ended \"$outcome\""
done
((stuck == 0 && lost == 0 && twice == 0)) || harness_fail "$stuck stuck, $lost lost, $twice sent twice"
