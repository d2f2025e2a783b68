#!/bin/zsh
# Parlevo's runner. It stays open in its own Terminal window and starts Claude Code for each job the
# app hands it over the control pipe, with the job's named pipes as its input and output. The app
# rewrites this file when it starts and asks a running copy to reload when the version differs.

VERSION='@VERSION@'
RUN="$HOME/.parlevo/run"
SELF="${0:A}"

# Jobs hold dictations, prompts and Claude's output: everything here is the user's alone. Claude Code
# itself runs with the umask the window started with (kept across reloads), as it would in Terminal.
JOB_UMASK="${1:-$(umask)}"
[[ -n "$JOB_UMASK" && "$JOB_UMASK" != *[^0-7]* ]] || JOB_UMASK=022
umask 077
mkdir -p "$RUN"
chmod 700 "$RUN"

# The shell's own modules where it has them: reading a job's arguments byte by byte, and forking date
# and mv, would hold up every job's start and the sight of its end.
if zmodload zsh/mapfile 2>/dev/null; then
  job_args() { args=("${(@ps:\0:)mapfile[$1]}") }
else
  job_args() {
    args=()
    while IFS= read -r -d '' a; do
      args+=("$a")
    done < "$1"
    args+=("$a")
  }
fi
if zmodload zsh/datetime 2>/dev/null; then
  clock() { strftime -s now %H:%M $EPOCHSECONDS }
else
  clock() { now=$(date +%H:%M) }
fi
zmodload -F zsh/files b:zf_mv 2>/dev/null || zf_mv() { mv "$@" }

CTL="$RUN/ctl"
if [[ ! -p "$CTL" ]]; then
  rm -rf "$CTL"
  mkfifo -m 600 "$CTL"
fi
chmod 600 "$CTL"

print -n $'\e]0;Parlevo\a'
print -n $'\e[H\e[2J'
print -r -- "Parlevo"
print -r -- "Claude Code runs here for the jobs you post from your phone."
print -r -- "Leave this window open; the Parlevo app reopens it if it is closed."
print

print -r -- "$$" > "$RUN/runner.pid"
print -r -- "$VERSION" > "$RUN/runner.version"
chmod 600 "$RUN/runner.pid" "$RUN/runner.version" # files of an earlier version keep their mode

# Read and write: holding the write side means the pipe never reports its end between jobs.
exec 3<>"$CTL"

while IFS= read -r -u 3 job; do
  if [[ "$job" == reload ]]; then
    exec 3<&-
    exec /bin/zsh "$SELF" "$JOB_UMASK"
  fi
  d="$RUN/$job"
  [[ -n "$job" && -f "$d/args" ]] || continue
  (
    # Arguments are separated by NUL characters; the last one has no terminator.
    job_args "$d/args"
    clock
    print -r -- "$now  Working: $(<"$d/title")"
    # Claude Code never sees the end of a named pipe, so cat turns it into an ordinary pipe.
    ( umask "$JOB_UMASK"; exec "${args[@]}" ) < <(cat "$d/in" 3<&-) > "$d/out" 2> "$d/err" 3<&- &
    pid=$!
    print -r -- "$pid" > "$d/pid"
    wait $pid
    st=$?
    print -r -- "$st" > "$d/exit.tmp" && zf_mv -f "$d/exit.tmp" "$d/exit"
    clock
    print -r -- "$now  Finished: $(<"$d/title")"
  ) 3<&- &!
done
