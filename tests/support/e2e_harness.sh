# shellcheck shell=bash
# The whole system on one machine, for scripts/run, the e2e tests and the e2e benchmarks (sourced, not
# run): a localbase, an account signed in on the phone stand-in, a Mac home with the stand-ins, and a
# headless Parlevo paired with the account and started under its own HOME with a private Secret Service.
#
# The caller sets `build` (the build folder) before sourcing. Parlevo talks to the backend its build
# names (127.0.0.1:54321 with localbase's fixed development keys by default), so localbase runs there.
# Everything started is stopped again by harness_stop_all, by pid.

harness_pids=()
harness_parlevo_session= # the pid of the D-Bus session Parlevo runs in
harness_dir=             # where Parlevo's pid file and the keyring live
phone=$build/stand-ins/bin/phone

# harness_phone ARGUMENTS...: one phone command, ended after 2 minutes. (The first phone command of a
# fresh build installs the phone's JavaScript client, so harness_account leaves its commands unbounded.)
harness_phone() {
    timeout 120 "$phone" "$@"
}

# harness_start_localbase LOG PORT [DATA [OPTIONS...]]: a localbase on PORT (its data kept in DATA
# when not empty, else thrown away on exit); exports the phone's settings and sets harness_db_url.
harness_start_localbase() {
    local log=$1 port=$2 data=${3:-} pid
    local args=(--port "$port" "${@:4}")
    [[ -n $data ]] && args+=(--data "$data")
    "$build/localbase/localbase" "${args[@]}" >"$log" 2>&1 &
    pid=$!
    harness_pids+=("$pid")
    for _ in $(seq 1 300); do
        grep -q '^localbase ready' "$log" && break
        kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; echo "localbase did not start" >&2; return 1; }
        sleep 0.1
    done
    grep -q '^localbase ready' "$log" || { cat "$log" >&2; echo "localbase was not ready in time" >&2; return 1; }
    export PARLEVO_BACKEND_URL=http://127.0.0.1:$port
    PARLEVO_PUBLISHABLE_KEY=$(sed -n 's/^Publishable key: //p' "$log" | head -n 1)
    export PARLEVO_PUBLISHABLE_KEY
    harness_db_url=$(sed -n 's/^Database URL: //p' "$log" | head -n 1)
}

# harness_sql QUERY: one query as the database's owner, past row-level security; unaligned output.
harness_sql() {
    psql -X -q -A -t -v ON_ERROR_STOP=1 "$harness_db_url" -c "$1"
}

# harness_account EMAIL PASSWORD [SENDER_NAME]: signs the phone in, making the account on first use,
# and makes EMAIL one of its send-from addresses when a name is given.
harness_account() {
    harness_email=$1 harness_password=$2
    if ! "$phone" signin "$1" "$2" >/dev/null 2>&1; then
        "$phone" signup "$1" "$2" >/dev/null || return 1
    fi
    if [[ -n ${3:-} ]]; then
        "$phone" sender "$1" "$3" >/dev/null || return 1
    fi
}

# harness_mac_home HOME [SCENARIO [CONTACTS]]: the Mac's home with the stand-ins installed; exports HOME
# and PATH as Parlevo is to see them. The Claude stand-in (when it is the one installed) is signed in
# and plays SCENARIO; Contacts holds the people of the JSON file CONTACTS (a draft goes at once only to
# people the person knows); the automation stand-in lets Parlevo drive Mail, Contacts and Messages, as
# the person would have allowed once.
harness_mac_home() {
    local home=$1 scenario=${2:-} contacts=${3:-} path
    mkdir -p -m 700 "$home"
    export HOME=$home
    path=$("$build/stand-ins/install-for-test" "$HOME") || return 1
    export PATH=$path:$PATH
    mkdir -p "$HOME/.stand-ins/claude"
    [[ -f $HOME/.stand-ins/claude/auth.json ]] || echo '{"loggedIn": true}' >"$HOME/.stand-ins/claude/auth.json"
    [[ -n $scenario ]] && cp "$scenario" "$HOME/.stand-ins/claude/scenario.json"
    [[ -n $contacts ]] && cp "$contacts" "$HOME/.stand-ins/contacts.json"
    [[ -f $HOME/.stand-ins/automation.json ]] || cat >"$HOME/.stand-ins/automation.json" <<'EOF'
{"com.apple.mail": {"status": 0}, "com.apple.AddressBook": {"status": 0}, "com.apple.MobileSMS": {"status": 0}}
EOF
}

harness_json_member() {
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{const r=JSON.parse(s);
        if(r[process.argv[1]]===undefined){console.error(r.error||"no "+process.argv[1]);process.exit(1)}
        console.log(r[process.argv[1]])})' "$1"
}

harness_is_paired() {
    "$build/stand-ins/bin/defaults" read uk.co.kestrune.parlevo parlevo.mac.key >/dev/null 2>&1
}

# harness_pairing_code: a fresh code from the phone.
harness_pairing_code() {
    harness_phone --json pair | harness_json_member code
}

# harness_pair_headless [CODE]: pairs on the person's behalf, as the Mac's pairing screen would with the
# code typed in (CODE, or a fresh one from the phone), and leaves the Mac key in the app's preferences
# store, where Parlevo signs itself in with it at start. Needs HOME set to the Mac's home.
harness_pair_headless() {
    local code=${1:-} key
    [[ -n $code ]] || code=$(harness_pairing_code) || return 1
    # The key belongs to the install that paired: Parlevo started afterwards names the same one.
    export PARLEVO_TEST_INSTALL_ID=${PARLEVO_TEST_INSTALL_ID:-e2e-mac}
    key=$(curl -sS --max-time 30 -X POST "$PARLEVO_BACKEND_URL/functions/v1/pair-finish" \
        -H "apikey: $PARLEVO_PUBLISHABLE_KEY" -H 'Content-Type: application/json' \
        --data "{\"code\":\"$code\",\"install\":\"$PARLEVO_TEST_INSTALL_ID\"}" | harness_json_member macKey) ||
        return 1
    "$build/stand-ins/bin/defaults" write uk.co.kestrune.parlevo parlevo.mac.key "$key"
}

# harness_start_parlevo DIR [LOG]: Parlevo in the background, in a D-Bus session of its own with an
# unlocked login keyring kept in DIR/keyring; its pid lands in DIR/parlevo.pid. Output goes to LOG when
# given.
harness_start_parlevo() {
    harness_dir=$1
    local log=${2:-/dev/stderr}
    mkdir -p -m 700 "$harness_dir/keyring"
    rm -f "$harness_dir/parlevo.pid"
    dbus-run-session -- bash -c '
        export XDG_DATA_HOME=$1/keyring
        eval "$(printf "parlevo-demo\n" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
        export GNOME_KEYRING_CONTROL
        echo $$ >"$1/parlevo.pid"
        exec "$2"
    ' run "$harness_dir" "$build/macos/Runner/Parlevo" >>"$log" 2>&1 &
    harness_parlevo_session=$!
    for _ in $(seq 1 100); do
        [[ -s $harness_dir/parlevo.pid ]] && return 0
        sleep 0.1
    done
    echo "Parlevo did not start" >&2
    return 1
}

harness_parlevo_pid() {
    [[ -n $harness_dir && -s $harness_dir/parlevo.pid ]] && cat "$harness_dir/parlevo.pid"
}

# harness_stop_parlevo [SIGNAL]: ends Parlevo by its pid (TERM by default; KILL as a crash would) and
# waits for its D-Bus session to end. Parlevo is stopped directly: its session does not pass signals on.
harness_stop_parlevo() {
    local signal=${1:-TERM} pid
    pid=$(harness_parlevo_pid) || return 0
    kill "-$signal" "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
    rm -f "$harness_dir/parlevo.pid"
    if [[ -n $harness_parlevo_session ]]; then
        wait "$harness_parlevo_session" 2>/dev/null || true
        harness_parlevo_session=
    fi
}

# harness_stop_all: Parlevo, then everything else this harness started, newest first, and the
# Terminal windows Parlevo opened in HOME.
harness_stop_all() {
    local pid
    harness_stop_parlevo
    for ((i = ${#harness_pids[@]} - 1; i >= 0; i--)); do
        pid=${harness_pids[i]}
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    harness_pids=()
    "$build/stand-ins/close-windows" "$HOME" 2>/dev/null || true
}

# ---- for tests ---------------------------------------------------------------------------------

# harness_private_network "$0" "$@" (first thing in a test): as root, runs the test again in network
# and process namespaces of its own, so that localbase can take Parlevo's fixed port next to other
# runs, and everything the test started ends with it. Elsewhere the test runs in place and needs the
# port free.
harness_private_network() {
    [[ -n ${PARLEVO_E2E_PRIVATE:-} ]] && return 0
    # The phone installs its JavaScript client on first use, which the private network cannot reach.
    "$phone" help >/dev/null || { echo "the phone stand-in could not install its client" >&2; exit 1; }
    if [[ $(id -u) == 0 ]] && unshare -n -p -f --mount-proc true 2>/dev/null; then
        # The phone installs its client on first use, which a private network cannot do.
        "$phone" >/dev/null 2>&1 || true
        PARLEVO_E2E_PRIVATE=1 exec unshare -n -p -f --kill-child --mount-proc \
            bash -c 'ip link set lo up && exec bash "$@"' e2e "$@"
    fi
}

harness_step_name=
harness_failed=0
harness_log= # Parlevo's output, shown when a step fails

# harness_test NAME: a test's work folder in $work (kept when PARLEVO_E2E_KEEP is set), removed with
# everything the test started when it ends; the phone's state and Parlevo's output go there. Parlevo
# runs offscreen and, unless the caller chose a time scale, at 0.3 of its real timings.
harness_test() {
    work=$(mktemp -d -t "parlevo-$1.XXXXXX")
    chmod 711 "$work"
    trap harness_test_end EXIT
    export PHONE_STATE_DIR=$work/phone
    export PARLEVO_TEST_TIME_SCALE=${PARLEVO_TEST_TIME_SCALE-0.3}
    export QT_QPA_PLATFORM=offscreen
    harness_log=$work/parlevo.log
}

harness_test_end() {
    local status=$?
    if ((status != 0 && !harness_failed)); then
        echo "FAILED at step \"$harness_step_name\": stopped with status $status" >&2
        harness_cli_report
    fi
    harness_stop_all
    [[ -n ${PARLEVO_E2E_KEEP:-} ]] || rm -rf "$work"
}

# harness_step NAME: what follows belongs to step NAME; a failure names it.
harness_step() {
    harness_step_name=$1
    echo "--- $(date +%T) $1"
}

harness_fail() {
    harness_failed=1
    echo "FAILED at step \"$harness_step_name\": $*" >&2
    if [[ -n $harness_log && -s $harness_log ]]; then
        echo "--- Parlevo's last output lines:" >&2
        tail -n 20 "$harness_log" >&2
    fi
    harness_cli_report
    exit 1
}

# harness_wait SECONDS WHAT COMMAND...: runs COMMAND every 0.2 s until it succeeds; fails the step
# with "WHAT did not happen within SECONDS s" after that long.
harness_wait() {
    local limit=$1 what=$2 deadline
    shift 2
    deadline=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < deadline)) || harness_fail "$what did not happen within $limit s"
        sleep 0.2
    done
}

# harness_job ID COLUMN: one column of a job, as text.
harness_job() {
    harness_sql "select $2 from public.jobs where id = '$1'"
}

harness_job_is() {
    [[ $(harness_job "$1" status) == "$2" ]]
}

# harness_wait_job SECONDS ID STATUS: waits for the job to reach STATUS; one that fails instead fails
# the step at once, with the job's error.
harness_wait_job() {
    local limit=$1 id=$2 want=$3 deadline status
    deadline=$((SECONDS + limit))
    while :; do
        status=$(harness_job "$id" status)
        [[ $status == "$want" ]] && return 0
        [[ $status == failed ]] && harness_fail "the job failed: $(harness_job "$id" error)"
        ((SECONDS < deadline)) || harness_fail "the job was not \"$want\" within $limit s, but \"$status\""
        sleep 0.2
    done
}

harness_job_has_question() {
    [[ $(harness_job "$1" "ask is not null and ask_reply is null") == t ]]
}

# harness_dictate TEXT [--follows ID | --revises ID]: the new job's id.
harness_dictate() {
    harness_phone dictate "$@" || harness_fail "the phone could not dictate \"$1\""
}

# harness_watch FILE: the phone following every job in the background, one JSON line per change into
# FILE, from the moment it follows them live. It signs in with a session of its own: its refreshes
# would otherwise use up the refresh token that the other phone commands share.
harness_watch() {
    local state=$PHONE_STATE_DIR-watch
    PHONE_STATE_DIR=$state "$phone" signin "$harness_email" "$harness_password" >/dev/null ||
        harness_fail "the watching phone could not sign in"
    : >"$1"
    PHONE_STATE_DIR=$state "$phone" --json watch --no-prompt >"$1" 2>&1 &
    harness_pids+=($!)
    harness_wait 60 "the phone following the jobs live" grep -q '"watching"' "$1"
}

# harness_worker_ready SINCE: the worker has checked in since the database time SINCE.
harness_worker_ready() {
    [[ $(harness_sql "select count(*) from public.macs where last_seen > '$1'") -gt 0 ]]
}

# harness_start_worker DIR LOG SECONDS: Parlevo started and its worker checked in within SECONDS.
harness_start_worker() {
    local since
    since=$(harness_sql "select now()")
    harness_start_parlevo "$1" "$2" || harness_fail "Parlevo did not start"
    harness_wait "$3" "Parlevo's worker checking in" harness_worker_ready "$since"
}

# ---- the real Claude Code ----------------------------------------------------------------------

harness_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The real command line: the pinned one scripts/setup installs, or PARLEVO_REAL_CLI (a release on
# trial before the pin moves, or a wrapper around one).
harness_real_cli=${PARLEVO_REAL_CLI:-$harness_root/.tools/claude-code/node_modules/@anthropic-ai/claude-code/bin/claude.exe}
harness_cli_runs=    # where the runs of the real command line are recorded, for failure reports
harness_cli_version= # what it says of itself
harness_api_log=     # the Messages API stand-in's request log

# harness_offline: this process's network has no interface but loopback.
harness_offline() {
    local links
    links=$(ip -o link show 2>/dev/null | awk -F': ' '{print $2}') || return 1
    [[ $links == lo ]]
}

# harness_real_cli_home: the Mac's home (HOME, made by harness_mac_home) runs the real Claude Code in
# place of the stand-in, against the Messages API stand-in on loopback, whose requests are logged in
# $work/messages-api.jsonl. Refuses unless this process is offline (harness_offline).
# The endpoint reaches every run the same way, through the home's Claude settings (`env`), as it
# would on a Mac: `claude auth status` and the runs in the Terminal window read the same file. An
# "ask" rule there makes auto mode ask before the command the scripted Claude runs.
harness_real_cli_home() {
    harness_offline || harness_fail "the real Claude Code would reach a network"
    [[ -x $harness_real_cli ]] ||
        harness_fail "the pinned Claude Code is not installed in $harness_real_cli: run scripts/setup"
    local key port_file=$work/messages-api.port wrapper=$HOME/.local/bin/claude
    key=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    harness_api_log=$work/messages-api.jsonl
    harness_cli_runs=$work/cli-runs
    mkdir -p "$harness_cli_runs" "$HOME/.claude"
    "$build/stand-ins/messages-api" --key "$key" --log "$harness_api_log" --port-file "$port_file" \
        >"$work/messages-api.out" 2>&1 &
    harness_pids+=($!)
    harness_wait 30 "the Messages API stand-in listening" test -s "$port_file"
    printf '%s\n' '{' '  "env": {' \
        "    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:$(<"$port_file")\"," \
        "    \"ANTHROPIC_API_KEY\": \"$key\"," \
        '    "DISABLE_TELEMETRY": "1",' \
        '    "DISABLE_AUTOUPDATER": "1",' \
        '    "DISABLE_ERROR_REPORTING": "1",' \
        '    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"' \
        '  },' \
        '  "permissions": {"ask": ["Bash(touch hello.txt)"]}' \
        '}' >"$HOME/.claude/settings.json"
    chmod 600 "$HOME/.claude/settings.json"
    # In the app's tool path, in place of the stand-in: the real program behind a recorder of its
    # arguments, output and exit, shown when a step fails.
    rm -f "$wrapper"
    sed -e "s|@RUNS@|$(printf '%q' "$harness_cli_runs")|" -e "s|@CLI@|$(printf '%q' "$harness_real_cli")|" \
        "$harness_root/tests/support/cli-recorder" >"$wrapper"
    chmod 755 "$wrapper"
    harness_cli_version=$("$wrapper" --version 2>&1) || harness_fail "claude --version failed: $harness_cli_version"
    echo "--- the real Claude Code: $harness_cli_version"
    # What the app's set-up check reads: signed in with the key of the settings.
    local status
    status=$("$wrapper" auth status) || harness_fail "claude auth status says it is not signed in: $status"
    [[ $status == *'"apiKeySource": "ANTHROPIC_API_KEY"'* ]] ||
        harness_fail "claude auth status did not see the key of the settings: $status"
}

# harness_cli_report: the last runs of the real command line, for a failed step: their arguments,
# what they printed and how they ended.
harness_cli_report() {
    [[ -n $harness_cli_runs && -d $harness_cli_runs ]] || return 0
    local argv run
    for argv in $(find "$harness_cli_runs" -name '*.argv' | sort | tail -n 2); do
        run=${argv%.argv}
        {
            echo "--- a run of the real Claude Code ($harness_cli_version)"
            echo "arguments: $(tr '\n' ' ' <"$argv" | cut -c1-400)"
            echo "standard output, last lines (each cut at 300 characters):"
            tail -n 4 "$run.out" 2>/dev/null | cut -c1-300
            echo "standard error:"
            tail -n 10 "$run.err" 2>/dev/null
            echo "exit: $(cat "$run.exit" 2>/dev/null || echo "none (still running, or killed)")"
        } >&2
    done
}
