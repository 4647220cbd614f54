# Shell helpers the tree's scripts share (tools/demo.sh, dist/package-test.sh); sourced.

# wait_for FILE PATTERN SECONDS: until a line of FILE matches PATTERN; false after SECONDS.
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# stop_pid PID SECONDS: SIGTERM, then SIGKILL after SECONDS; the exit status goes to STOPPED
# (empty when there was nothing to stop).
STOPPED=
stop_pid() {
  local pid=$1 grace=$2 i
  STOPPED=
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  STOPPED=$?
}
