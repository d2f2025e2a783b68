#!/usr/bin/env bash
# Runs the conformance suite: installs the official client into the work folder when it is missing or
# package.json changed, then runs every *.test.mjs with node's own test runner against a throwaway
# localbase.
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

cd "$work"
exec "$here/../../support/with-localbase" "$localbase" "$work" \
    node --test --test-concurrency=1 "$@" suite/*.test.mjs
