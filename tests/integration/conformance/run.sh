#!/usr/bin/env bash
# Runs the conformance suite: installs the official client into the work folder when it is missing or
# package.json changed, then runs every *.test.mjs with node's own test runner against a throwaway
# localbase. With LOCALBASE_FUNCTIONS_DIR set (and LOCALBASE_DENO, DENO_DIR as scripts/setup left
# them), localbase serves the TypeScript functions of that folder instead of its built-in ones.
#   run.sh <localbase executable> <work folder> [node --test arguments...]
set -euo pipefail
localbase=$1
work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"

if [[ -n ${LOCALBASE_FUNCTIONS_DIR:-} ]]; then
    variant=typescript
    if ! "${LOCALBASE_DENO:-deno}" --version >/dev/null 2>&1; then
        echo "conformance: ${LOCALBASE_DENO:-deno} does not run: scripts/setup installs it" >&2
        exit 1
    fi
else
    variant=builtin
fi

# Both variants share the installed packages: one install at a time.
(
    flock 9
    if ! cmp -s "$here/package.json" "$work/package.json" \
        || [[ ! -d "$work/node_modules/@supabase/supabase-js" || ! -d "$work/node_modules/ws" ]]; then
        cp "$here/package.json" "$work/package.json"
        (cd "$work" && npm install --no-audit --no-fund --loglevel=error)
    fi
) 9>"$work/.install.lock"

# The suite runs from a folder below the work folder, so that its imports find the installed packages.
run="$work/$variant"
mkdir -p "$run/suite"
rm -f "$run"/suite/*.mjs
cp "$here"/*.mjs "$run/suite/"

# The push service stand-in's certificate authority, made before localbase so that the functions'
# runtime trusts it (this suite alone).
export PUSH_SERVICE_SCRIPT="$here/../../../stand-ins/push-service/push-service.mjs" PUSH_SERVICE_DIR="$run/push-service"
node "$PUSH_SERVICE_SCRIPT" "$PUSH_SERVICE_DIR" --ca-only
export NODE_EXTRA_CA_CERTS="$run/push-service/cert.pem" DENO_CERT="$run/push-service/cert.pem"

cd "$run"
exec "$here/../../support/with-localbase" "$localbase" "$run" \
    node --test --test-concurrency=1 "$@" suite/*.test.mjs
