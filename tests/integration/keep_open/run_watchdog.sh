#!/usr/bin/env bash
# Runs the watchdog script once, as launchd would, inside the PID namespace the test made for it
# (unshare --pid --fork --mount-proc): here `pgrep`/`pkill -x Parlevo` can only see this run's own
# processes, and everything started here ends with it.
#
# Environment: HOME, PATH (stand-ins first), WATCHDOG (the script), APP (the app bundle),
# APP_RUNNING (1: open the app first), HEARTBEAT_AGE (seconds before PARLEVO_TEST_NOW; unset: no
# heartbeat file), OTHER_UID and OTHER_APP (when set, OTHER_APP, an executable named Parlevo, runs
# as that user id first: another account's copy; needs root). Prints `status=`, `before=`, `after=`,
# `others_before=` and `others_after=` lines: the script's exit status and the pids of this user's
# processes named Parlevo before and after the run, then those of the other user.
set -u
hb="$HOME/.parlevo/heartbeat"
apps="$HOME/.stand-ins/open/apps"

parlevo_pids() {
    pgrep -U "$(id -u)" -x Parlevo | sort -n | tr '\n' ' '
}
other_pids() {
    [[ -n ${OTHER_UID:-} ]] || return 0
    pgrep -U "$OTHER_UID" -x Parlevo | sort -n | tr '\n' ' '
}
# The driver's own waits are real time, whatever the scale the script runs under.
pause() {
    PARLEVO_TEST_TIME_SCALE= sleep 0.1
}
opened() {
    [[ -f $apps ]] && wc -l <"$apps" || echo 0
}

if [[ -n ${OTHER_UID:-} ]]; then
    setpriv --reuid="$OTHER_UID" --regid="$OTHER_UID" --clear-groups "$OTHER_APP" &
    for ((i = 0; i < 50; i++)); do
        [[ -n $(other_pids) ]] && break
        pause
    done
fi
if [[ ${APP_RUNNING:-0} == 1 ]]; then
    open -g "$APP"
    for ((i = 0; i < 50; i++)); do
        [[ -n $(parlevo_pids) ]] && break
        pause
    done
fi
if [[ -n ${HEARTBEAT_AGE:-} ]]; then
    mkdir -p "$(dirname "$hb")"
    touch -d "@$((PARLEVO_TEST_NOW - HEARTBEAT_AGE))" "$hb"
fi
before=$(parlevo_pids)
others_before=$(other_pids)
opens=$(opened)

bash "$WATCHDOG"
status=$?

# The quit request goes to osascript (a node program) in the background; let it finish so that its
# call is recorded even when the script did not wait for it.
for ((i = 0; i < 50; i++)); do
    pgrep -x node >/dev/null || break
    pause
done

# An app the script opened is started in the background: give it a moment to show up.
if (($(opened) > opens)); then
    for ((i = 0; i < 50; i++)); do
        [[ $(parlevo_pids) != "$before" && -n $(parlevo_pids) ]] && break
        pause
    done
fi
echo "status=$status"
echo "before=$before"
echo "after=$(parlevo_pids)"
echo "others_before=$others_before"
echo "others_after=$(other_pids)"
