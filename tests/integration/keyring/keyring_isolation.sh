#!/usr/bin/env bash
# keyring_isolation.sh WITH_TEST_KEYRING PROBE
# A developer's desktop in a temporary HOME: a keyring daemon of their session running over a login
# keyring whose password is not ours. Keychain work run the way the test command runs it must succeed
# and leave their keyring files, and their session's runtime folder, byte for byte as they were.
set -euo pipefail

if [[ ${1:-} != --as-developer ]]; then
    desk=$(mktemp -d -t parlevo-desk.XXXXXX)
    trap 'rm -rf "$desk"' EXIT
    mkdir -p "$desk/home"
    mkdir -m 700 "$desk/run"
    # Only what a developer's shell would have: none of the test command's own settings.
    env -i PATH="$PATH" HOME="$desk/home" XDG_RUNTIME_DIR="$desk/run" ${TMPDIR:+TMPDIR="$TMPDIR"} \
        QT_QPA_PLATFORM=offscreen \
        dbus-run-session -- bash "$0" --as-developer "$1" "$2" "$desk"
    if ! diff "$desk/before" "$desk/after"; then
        echo "the developer's keyring or session folder changed" >&2
        exit 1
    fi
    echo "the developer's keyring and session folder were left as they were"
    exit 0
fi

# In the developer's session bus.
with_test_keyring=$2 probe=$3 desk=$4
snapshot() {
    (cd "$desk" && find home run -printf '%y %m %p\n' | sort && find home run -type f -exec sha256sum {} + | sort)
}
eval "$(printf 'the developer password\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
keyring=$HOME/.local/share/keyrings/login.keyring
for _ in $(seq 50); do
    [[ -f $keyring ]] && break
    sleep 0.1
done
[[ -f $keyring ]] || { echo "the developer's keyring was not made" >&2; exit 1; }
sleep 0.5 # what their daemon writes at its start is written
snapshot >"$desk/before"
"$with_test_keyring" "$probe" || { echo "Keychain work failed beside the developer's keyring" >&2; exit 1; }
snapshot >"$desk/after"
