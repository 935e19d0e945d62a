# Sourced by the install tests: a scratch folder that goes away, and vernakd
# on a free loopback port. Every wait is a bounded loop.
set -euo pipefail

work=$(mktemp -d)
vernakd_pid=
cleanup() {
  if [ -n "$vernakd_pid" ] && kill -0 "$vernakd_pid" 2>/dev/null; then
    kill -TERM "$vernakd_pid"
    wait "$vernakd_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start_vernakd BINARY ARGS...: sets vernakd_pid and port; stderr goes to
# $work/vernakd.err. Port 0 lets the system pick, and vernakd names it.
start_vernakd() {
  "$@" 2>"$work/vernakd.err" &
  vernakd_pid=$!
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^vernakd: listening on port \([0-9]*\)$/\1/p' "$work/vernakd.err")
    [ -n "$port" ] && return 0
    kill -0 "$vernakd_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/vernakd.err" >&2
  fail "vernakd did not start"
}

# wait_lines FILE N: until FILE has at least N lines (vernakd writes each
# line before it closes the connection, so this takes no time in practice).
wait_lines() {
  for _ in $(seq 200); do
    [ -f "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ] && return 0
    sleep 0.05
  done
  fail "$1 has fewer than $2 lines"
}

# reap_vernakd: vernakd must end by itself, with status 0.
reap_vernakd() {
  for _ in $(seq 200); do
    kill -0 "$vernakd_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$vernakd_pid" 2>/dev/null && fail "vernakd did not exit"
  local status=0
  wait "$vernakd_pid" || status=$?
  vernakd_pid=
  [ "$status" -eq 0 ] || fail "vernakd exited with status $status: $(cat "$work/vernakd.err")"
}

# stop_vernakd: SIGTERM, and vernakd must exit 0.
stop_vernakd() {
  kill -TERM "$vernakd_pid"
  reap_vernakd
}
