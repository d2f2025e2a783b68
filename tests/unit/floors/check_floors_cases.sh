#!/usr/bin/env bash
# The floor check against small trees: each case adds one include to a clean tree and expects the check
# to pass, or to fail naming the file and the include.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

clean_tree() {
    rm -rf "$tmp/tree"
    mkdir -p "$tmp/tree/src"/{core,platform,channel,backend,data,mac/worker,ui} "$tmp/tree/macos/Runner"
    for floor in core platform channel backend data mac mac/worker ui; do
        echo '#pragma once' >"$tmp/tree/src/$floor/a.h"
    done
    printf '#pragma once\n' >"$tmp/tree/src/main.h"
    printf '#include "main.h"\n#include "ui/a.h"\n' >"$tmp/tree/src/main.cpp"
    printf '#include "main.h"\n#include "channel/a.h"\n#include "host.h"\n' >"$tmp/tree/macos/Runner/main.cpp"
    printf '#pragma once\n' >"$tmp/tree/macos/Runner/host.h"
}

cases=0
failures=0
# file | include | expected: ok, or the words the failure names
while IFS='|' read -r file include expected; do
    cases=$((cases + 1))
    clean_tree
    printf '#include "%s"\n' "$include" >>"$tmp/tree/$file"
    if output=$("$check" "$tmp/tree" 2>&1); then
        outcome=ok
    else
        outcome=$output
    fi
    if [ "$expected" = ok ] && [ "$outcome" = ok ]; then
        :
    elif [ "$expected" != ok ] && [[ $outcome == *"$file"*"\"$include\""*"$expected"* ]]; then
        :
    else
        echo "FAIL: $file including \"$include\": expected $expected, got: $outcome"
        failures=$((failures + 1))
    fi
done <<'CASES'
src/ui/a.h|mac/worker/a.h|ok
src/mac/worker/a.h|mac/a.h|ok
src/backend/a.h|core/a.h|ok
src/data/a.h|build_settings.h|ok
src/core/a.h|ui/a.h|points up from core to ui
src/data/a.h|mac/a.h|points up from data to mac
src/backend/a.h|data/a.h|points up from backend to data
src/mac/worker/a.h|ui/a.h|points up from mac to ui
src/platform/a.h|channel/a.h|points sideways from platform to channel
src/channel/a.h|platform/a.h|points sideways from channel to platform
src/mac/a.h|main.h|points up from mac to main
src/core/a.h|host.h|names no file of a floor
src/core/a.h|core/missing.h|names no file of a floor
CASES

echo "$((cases - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
