#!/usr/bin/env bash
# run.sh BUILD PROJECT [PLAYWRIGHT ARGUMENTS...]: the browser tests of one Playwright project, in
# Debian's chromium, against the built web app (phone/dist) served by localbase with a mail outbox.
#   app   localbase alone, on a free port.
#   flow  the whole system as tests/e2e/flow/whole_flow.sh runs it: localbase on Parlevo's port, the
#         Mac's home with the stand-ins and the Claude stand-in's scenario, and Parlevo offscreen,
#         paired with the code the browser shows (written by the test to $PARLEVO_WEB_WORK/pair-code,
#         as a person types it into the Mac); $PARLEVO_WEB_WORK/mac-ready appears once its worker
#         checked in.
# Screenshots land in BUILD/web/screens, Playwright's reports of a failed run in BUILD/web/PROJECT/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: run.sh BUILD app|flow [PLAYWRIGHT ARGUMENTS...]}" && pwd)
project=${2:?usage: run.sh BUILD app|flow [PLAYWRIGHT ARGUMENTS...]}
shift 2
dist=$root/phone/dist
[[ -f $dist/index.html ]] || { echo "the web app is not built in phone/dist: run scripts/setup" >&2; exit 1; }
[[ -x $here/node_modules/.bin/playwright ]] ||
    { echo "Playwright is not installed in tests/web: run scripts/setup" >&2; exit 1; }

# shellcheck source=../support/e2e_harness.sh
source "$root/tests/support/e2e_harness.sh"
[[ $project == flow ]] && harness_private_network "$0" "$build" "$project" "$@"
harness_test "web-$project"

# Each run's reports in a folder of its own (runs may overlap on a shared machine), kept when it fails.
export PARLEVO_WEB_OUT=$build/web/$project/${work##*/} PARLEVO_WEB_SHOTS=$build/web/screens PARLEVO_WEB_WORK=$work
export PARLEVO_WEB_OUTBOX=$work/outbox PARLEVO_WEB_BUILD=$build
mkdir -p "$PARLEVO_WEB_SHOTS" "$PARLEVO_WEB_OUTBOX"
serve=(--web-dir "$dist" --mail-outbox "$PARLEVO_WEB_OUTBOX")

playwright() {
    if (cd "$here" && exec node_modules/.bin/playwright test --project "$project" "$@"); then
        rm -rf "$PARLEVO_WEB_OUT"
    else
        local status=$?
        echo "--- the browser's reports (screenshots, traces): $PARLEVO_WEB_OUT" >&2
        return "$status"
    fi
}

# The push service stand-in's certificate authority, trusted by the runtime that delivers localbase's
# Web Push notices (Deno, with the functions' packages that scripts/setup installed).
export PUSH_SERVICE_SCRIPT=$root/stand-ins/push-service/push-service.mjs PUSH_SERVICE_DIR=$work/push-service
node "$PUSH_SERVICE_SCRIPT" "$PUSH_SERVICE_DIR" --ca-only
export NODE_EXTRA_CA_CERTS=$PUSH_SERVICE_DIR/cert.pem DENO_CERT=$PUSH_SERVICE_DIR/cert.pem DENO_DIR=$root/.tools/deno-dir
serve+=(--deno "$root/.tools/deno/node_modules/.bin/deno")

if [[ $project == app ]]; then
    harness_step "start the backend"
    harness_start_localbase "$work/localbase.log" 0 "" "${serve[@]}" || harness_fail "localbase did not start"
    export PARLEVO_WEB_URL=$(sed -n 's/^API URL: //p' "$work/localbase.log" | head -n 1)
    export PARLEVO_WEB_DB_URL=$harness_db_url
    harness_step "the browser"
    playwright "$@"
    exit
fi

harness_step "start the backend and the Mac's home"
harness_start_localbase "$work/localbase.log" 54321 "" "${serve[@]}" || harness_fail "localbase did not start"
export PARLEVO_WEB_URL=$PARLEVO_BACKEND_URL PARLEVO_WEB_DB_URL=$harness_db_url PARLEVO_WEB_MAC_LOG=$harness_log
harness_mac_home "$work/home" "$root/tests/e2e/flow/scenario.json" "$root/tests/e2e/flow/contacts.json"
export PARLEVO_WEB_MAC_HOME=$HOME

harness_step "the browser"
playwright "$@" &
browser=$!
harness_pids+=("$browser")
code_file=$work/pair-code
while [[ ! -s $code_file ]] && kill -0 "$browser" 2>/dev/null; do sleep 0.2; done
if [[ -s $code_file ]]; then
    harness_step "the Mac paired with the browser's code, and Parlevo started"
    code=$(<"$code_file")
    [[ $code =~ ^[A-Za-z0-9-]{4,16}$ ]] || harness_fail "the browser showed no pairing code but \"$code\""
    harness_pair_headless "$code" || harness_fail "pairing did not finish"
    harness_start_worker "$work" "$harness_log" 60
    touch "$work/mac-ready"
fi
status=0
wait "$browser" || status=$?
if ((status != 0)) && [[ -s $harness_log ]]; then
    echo "--- Parlevo's last output lines:" >&2
    tail -n 20 "$harness_log" >&2
fi
exit "$status"
