#!/usr/bin/env bash
# whole_flow.sh BUILD [--real-cli]: the whole system as a person meets it, through the real programs
# only: Parlevo offscreen and paired as scripts/run pairs it, localbase, the runner under zsh through
# the `open` stand-in, the stand-ins for claude and osascript, and the phone stand-in dictating and
# answering. Every step is bounded in time and a failure names the step.
#
# With --real-cli the real Claude Code (the pinned one of scripts/setup, or PARLEVO_REAL_CLI) runs
# in place of its stand-in, against the Messages API stand-in, in a network of its own with nothing
# but loopback; without one (not root, or no unshare) the test is skipped, never run with the
# machine's network. Its checks read only what any claude leaves behind: the job rows and the
# Messages API stand-in's request log. A failed step then also shows the program's own last runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: whole_flow.sh BUILD [--real-cli]}
real_cli=0
[[ ${2:-} == --real-cli ]] && real_cli=1
# shellcheck source=../../support/e2e_harness.sh
source "$here/../../support/e2e_harness.sh"
harness_private_network "$0" "$@"
if ((real_cli)) && ! harness_offline; then
    echo "SKIPPED: the real Claude Code runs only in a network namespace with nothing but loopback, which takes root and unshare"
    exit 77
fi

harness_test flow
sender=flow@parlevo.test

harness_step "start the backend and the account"
# Access tokens live their usual hour: a Mac whose key is taken back must learn it from the refusal of
# its next write, long before its token would need refreshing.
harness_start_localbase "$work/localbase.log" 54321 "" || harness_fail "localbase did not start"
harness_account "$sender" 'whole flow password' "Flow" || harness_fail "no account"

harness_step "pair headless and start Parlevo"
harness_mac_home "$work/home" "$here/scenario.json" "$here/contacts.json"
((real_cli)) && harness_real_cli_home
harness_pair_headless || harness_fail "pairing did not finish"
harness_start_worker "$work" "$harness_log" 60
outbox=$HOME/.stand-ins/outbox

harness_step "an answer, with progress on the way"
harness_watch "$work/watch.jsonl"
answer=$(harness_dictate "What time is it?")
harness_wait_job 60 "$answer" answered
[[ $(harness_job "$answer" answer) == "It is noon." ]] || harness_fail "wrong answer: $(harness_job "$answer" answer)"
seen() { grep "\"id\":\"$answer\"" "$work/watch.jsonl" | grep -q "$1"; }
harness_wait 10 "the phone seeing the answer" seen '"status":"answered"'
seen '"progress":"[^"]' || harness_fail "the phone saw no progress line"
session=$(harness_job "$answer" session_id)
[[ -n $session ]] || harness_fail "the job kept no Claude conversation"

harness_step "an email sent at once"
email=$(harness_dictate "Email Sam now that I am late")
harness_wait_job 60 "$email" sent
sends=("$outbox"/*-send.json)
((${#sends[@]} == 1)) || harness_fail "the outbox holds ${#sends[@]} sent emails, not 1"
node -e 'const m = require(process.argv[1]);
    if (JSON.stringify(m.bcc) !== JSON.stringify([process.argv[2]]) || m.subject !== "Running late")
        { console.error(JSON.stringify(m)); process.exit(1); }' "${sends[0]}" "$sender" ||
    harness_fail "the sent email is not the draft with a BCC to its sender"

# The Messages API stand-in drafts its emails to a known address: the stranger is the stand-in's alone.
if ! ((real_cli)); then
    harness_step "an email to a stranger held, then sent with one tap"
    stranger=$(harness_dictate "Email Kim now about the page")
    harness_wait_job 60 "$stranger" drafted
    held="Held for you to check: kim@stranger.example is not in your Contacts or your sent mail."
    [[ $(harness_job "$stranger" error) == "$held" ]] || harness_fail "held with: $(harness_job "$stranger" error)"
    sends=("$outbox"/*-send.json)
    ((${#sends[@]} == 1)) || harness_fail "the held email went before the tap"
    harness_phone send "$stranger" >/dev/null || harness_fail "the phone could not send the email"
    harness_wait_job 60 "$stranger" sent
    sends=("$outbox"/*-send.json)
    ((${#sends[@]} == 2)) || harness_fail "the outbox holds ${#sends[@]} sent emails, not 2"
fi

harness_step "a held text, approved on the phone"
text=$(harness_dictate "Text Sam that I am late")
harness_wait_job 60 "$text" drafted
harness_phone send "$text" >/dev/null || harness_fail "the phone could not send the text"
harness_wait_job 60 "$text" sent
history=$(harness_phone history "$text") || harness_fail "the phone could not read the text's history"
grep -q '^[0-9:]\{8\} phone asked to send it$' <<<"$history" && grep -q '^[0-9:]\{8\} Mac .*sent to ' <<<"$history" ||
    harness_fail "the text's history does not show who sent it: $history"
[[ $(sqlite3 "$HOME/Library/Messages/chat.db" 'select count(*) from message') == 1 ]] ||
    harness_fail "Messages holds not exactly one text"

# question_step NAME DICTATION CHOICE ANSWER LINE: a permission question answered CHOICE on the phone
# reaches Claude, whose reply is ANSWER, and the job's history shows the question and the phone's LINE
# about it, once each.
question_step() {
    harness_step "$1"
    local id
    id=$(harness_dictate "$2")
    harness_wait 60 "the question reaching the phone" harness_job_has_question "$id"
    harness_phone answer "$id" "$3" >/dev/null || harness_fail "the phone could not answer"
    harness_wait_job 60 "$id" answered
    [[ $(harness_job "$id" answer) == "$4" ]] || harness_fail "the answer \"$3\" did not reach Claude"
    local history
    history=$(harness_phone history "$id") || harness_fail "the phone could not read the history"
    [[ $(grep -c '^[0-9:]\{8\} Mac .*asked to use Bash' <<<"$history") == 1 &&
        $(grep -c "^[0-9:]\\{8\\} phone $5 Bash" <<<"$history") == 1 ]] ||
        harness_fail "the history does not show the question and the answer once each: $history"
}
question_step "a permission question denied" "Make a file, please" deny "I did not make the file." denied
if ((real_cli)); then
    # The question comes from an "ask" rule, which offers no rule to keep: allowed once.
    question_step "a permission question allowed" "Make a file again" allow "I made hello.txt." allowed
    [[ -e $HOME/hello.txt ]] || harness_fail "Claude Code did not run the allowed command"
else
    question_step "a permission question allowed always" "Make a file again" always "I made hello.txt." "always allowed"
    grep -rqs 'Bash(touch hello.txt)' "$HOME" --include='settings*.json' || harness_fail "no rule was kept for always"
fi

# choice_step NAME DICTATION ANSWER PHONE_ARGUMENTS...: Claude asks which day, the phone shows the
# question with its options and answers it with PHONE_ARGUMENTS, and Claude's reply is ANSWER. The job's
# id is left in choice_id.
choice_step() {
    harness_step "$1"
    local id
    id=$(harness_dictate "$2")
    choice_id=$id
    harness_wait 60 "the question reaching the phone" harness_job_has_question "$id"
    harness_wait 10 "the phone seeing the options" node -e 'const [file, id] = process.argv.slice(1);
        const seen = require("fs").readFileSync(file, "utf8").split("\n").some((line) => {
            const job = line.startsWith("{") ? JSON.parse(line).job : null;
            const question = job?.id === id ? job.ask?.questions?.[0] : null;
            return question?.question === "Which day suits you?" &&
                question.options.map((option) => option.label).join() === "Monday,Friday";
        });
        process.exit(seen ? 0 : 1);' "$work/watch.jsonl" "$id"
    harness_phone answer "$id" "${@:4}" >/dev/null || harness_fail "the phone could not answer"
    harness_wait_job 60 "$id" answered
    [[ $(harness_job "$id" answer) == "$3" ]] || harness_fail "Claude's reply was \"$(harness_job "$id" answer)\""
}
choice_step "Claude's own question answered with a choice" "Book the dentist" "I asked the dentist for Friday." \
    --choose Friday
history=$(harness_phone history "$choice_id") || harness_fail "the phone could not read the history"
grep -q '^[0-9:]\{8\} phone answered “Which day suits you?” Friday$' <<<"$history" ||
    harness_fail "the history does not show the choice: $history"
choice_step "Claude's own question allowed by a phone that knows only allow" "Book the dentist again" \
    "Which day suits you? Reply with the day." allow

harness_step "a revision resumes the old conversation"
revision=$(harness_dictate "What time is it in Tokyo?" --revises "$answer")
harness_wait_job 60 "$revision" answered
[[ $(harness_job "$revision" answer) == "It is nine in the evening in Tokyo." ]] ||
    harness_fail "wrong answer: $(harness_job "$revision" answer)"
[[ $(harness_job "$revision" session_id) == "$session" ]] || harness_fail "the revision started a new conversation"
if ((real_cli)); then
    # The model saw the earlier question and its answer with the new one.
    node -e 'const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
        const seen = lines.some((r) => r.scenario === "answer-tokyo" && /What time is it\?/.test(JSON.stringify(r.messages))
            && /It is noon\./.test(JSON.stringify(r.messages)));
        process.exit(seen ? 0 : 1)' "$harness_api_log" || harness_fail "the model was not sent the earlier conversation"
else
    grep -ls -- "\"--resume\",\"$session\"" "$HOME/.stand-ins/claude/runs/"*.jsonl >/dev/null ||
        harness_fail "no Claude run resumed $session"
fi

harness_step "an error of the model's service ends the job with Claude's words"
broken=$(harness_dictate "Break the model")
harness_wait 60 "the job failing" harness_job_is "$broken" failed
error=$(harness_job "$broken" error)
[[ $error == *"API Error: 403 The stand-in refuses this request."* ]] || harness_fail "the job failed with \"$error\""

harness_step "Parlevo killed while working, restarted"
slow=$(harness_dictate "Think slowly about it")
harness_wait 60 "the job being worked on" harness_job_is "$slow" working
if ((real_cli)); then
    harness_wait 60 "Claude Code waiting on the model" grep -q '"scenario":"long-run"' "$harness_api_log"
fi
harness_stop_parlevo KILL
harness_start_worker "$work" "$harness_log" 60
harness_wait 30 "the stopped job failing" harness_job_is "$slow" failed
expected="The Mac stopped while Claude was working on this, so it may be partly done. "
error=$(harness_job "$slow" error)
[[ $error == "$expected"* ]] || harness_fail "the job failed with \"$error\""
sends=("$outbox"/*-send.json)
emails=$((real_cli ? 1 : 2))
((${#sends[@]} == emails)) || harness_fail "the outbox holds ${#sends[@]} sent emails, not $emails"
[[ $(sqlite3 "$HOME/Library/Messages/chat.db" 'select count(*) from message') == 1 ]] || harness_fail "the text went twice"

harness_step "the phone takes the Mac's key back: back to pairing"
macs=$(harness_phone --json macs) || harness_fail "the phone could not list the Macs"
(($(grep -c '"id"' <<<"$macs") == 1)) || harness_fail "the phone lists not one Mac: $macs"
harness_phone forget-mac "$(harness_json_member id <<<"$macs")" >/dev/null ||
    harness_fail "the phone could not take the key back"
# The running Parlevo learns it at its next write (its check-in every 30 s, 9 s at this time scale, at
# the latest), while its access token is still young: it forgets the key, stops its worker and shows
# pairing's notice.
harness_wait 15 "Parlevo forgetting its key" bash -c '! "$1" read uk.co.kestrune.parlevo parlevo.mac.key 2>/dev/null >&2' \
    check "$build/stand-ins/bin/defaults"
harness_wait 10 "the pairing screen's notice" grep -q "back to pairing: This Mac's key no longer works" "$harness_log"
idle=$(harness_dictate "What time is it now?")
sleep 3
harness_job_is "$idle" queued || harness_fail "a withdrawn Mac took a job"
[[ -z $(harness_phone --json macs) ]] || harness_fail "the phone still lists a Mac"

harness_step "done"
