#!/usr/bin/env bash
# Runs the conformance suite: installs the official client into the work folder when it is missing or
# package.json changed, starts a throwaway localbase on a free port, runs every *.test.mjs with node's
# own test runner, and stops localbase again.
#   run.sh <localbase executable> <work folder> [node --test arguments...]
set -euo pipefail
localbase=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/suite"

if ! cmp -s "$here/package.json" "$work/package.json" \
    || [[ ! -d "$work/node_modules/@supabase/supabase-js" || ! -d "$work/node_modules/ws" ]]; then
    cp "$here/package.json" "$work/package.json"
    (cd "$work" && npm install --no-audit --no-fund --loglevel=error)
fi
# The suite runs from the work folder so that its imports find the installed packages.
rm -f "$work"/suite/*.mjs
cp "$here"/*.mjs "$work/suite/"

# A secret of this run only, so that the suite can sign tokens the auth service would not issue.
secret="conformance-$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
out="$work/localbase.out"
: >"$out"
"$localbase" --port 0 --jwt-secret "$secret" >"$out" 2>"$work/localbase.err" &
pid=$!
stop() {
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}
trap stop EXIT

for _ in $(seq 1 300); do
    grep -q '^localbase ready' "$out" && break
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "localbase did not start:" >&2
        cat "$work/localbase.err" >&2
        exit 1
    fi
    sleep 0.1
done
grep -q '^localbase ready' "$out" || { echo "localbase was not ready within 30 s" >&2; exit 1; }

value() { sed -n "s/^$1: //p" "$out" | head -n 1; }
export LOCALBASE_URL=$(value 'API URL')
export LOCALBASE_PUBLISHABLE_KEY=$(value 'Publishable key')
export LOCALBASE_SECRET_KEY=$(value 'Secret key')
export LOCALBASE_ANON_KEY=$(value 'anon key')
export LOCALBASE_SERVICE_KEY=$(value 'service_role key')
export LOCALBASE_DB_URL=$(value 'Database URL')
export LOCALBASE_JWT_SECRET=$secret

cd "$work"
status=0
node --test --test-concurrency=1 "$@" suite/*.test.mjs || status=$?
if ((status != 0)); then
    echo "--- localbase's error output ---" >&2
    tail -n 50 "$work/localbase.err" >&2
fi
exit "$status"
