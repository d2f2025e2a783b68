#!/bin/zsh
# Parlevo's runner. It stays open in its own Terminal window and starts Claude Code for each job the
# app hands it over the control pipe, with the job's named pipes as its input and output. The app
# rewrites this file when it starts and asks a running copy to reload when the version differs.

VERSION='@VERSION@'
RUN="$HOME/.parlevo/run"
SELF="${0:A}"
mkdir -p "$RUN"

CTL="$RUN/ctl"
if [[ ! -p "$CTL" ]]; then
  rm -rf "$CTL"
  mkfifo "$CTL"
fi

print -n $'\e]0;Parlevo\a'
print -n $'\e[H\e[2J'
print -r -- "Parlevo"
print -r -- "Claude Code runs here for the jobs you post from your phone."
print -r -- "Leave this window open; the Parlevo app reopens it if it is closed."
print

print -r -- "$$" > "$RUN/runner.pid"
print -r -- "$VERSION" > "$RUN/runner.version"

# Read and write: holding the write side means the pipe never reports its end between jobs.
exec 3<>"$CTL"

while IFS= read -r -u 3 job; do
  if [[ "$job" == reload ]]; then
    exec 3<&-
    exec /bin/zsh "$SELF"
  fi
  d="$RUN/$job"
  [[ -n "$job" && -f "$d/args" ]] || continue
  (
    # Arguments are separated by NUL characters; the last one has no terminator.
    args=()
    while IFS= read -r -d '' a; do
      args+=("$a")
    done < "$d/args"
    args+=("$a")
    print -r -- "$(date +%H:%M)  Working: $(<"$d/title")"
    # Claude Code never sees the end of a named pipe, so cat turns it into an ordinary pipe.
    "${args[@]}" < <(cat "$d/in" 3<&-) > "$d/out" 2> "$d/err" 3<&- &
    pid=$!
    print -r -- "$pid" > "$d/pid"
    wait $pid
    st=$?
    print -r -- "$st" > "$d/exit.tmp" && mv -f "$d/exit.tmp" "$d/exit"
    print -r -- "$(date +%H:%M)  Finished: $(<"$d/title")"
  ) 3<&- &!
done
