#!/usr/bin/env bash
# Stops the test services started by start.sh STATE_DIR, each by its own pid file.
# Data stays in STATE_DIR, so the next start is quick.
#
# Usage: scripts/services/stop.sh STATE_DIR
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 STATE_DIR" >&2
  exit 2
fi
if [ ! -d "$1" ]; then
  echo "services: nothing to stop, $1 does not exist"
  exit 0
fi
STATE=$(cd "$1" && pwd) || exit 1

# One start or stop at a time per STATE_DIR (several test runs may share it).
exec 9>"$STATE/.lock"
flock 9

# stop_one NAME PIDFILE PATTERN SIGNAL: signals the pid if it still runs a matching command, waits up
# to 15 s for it to end, then kills it.
stop_one() {
  local name=$1 pidf=$2 pattern=$3 sig=$4 pid i
  if [ ! -f "$pidf" ]; then
    echo "services: $name not running (no pid file)"
    return 0
  fi
  pid=$(head -n 1 "$pidf" | tr -dc '0-9')
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null ||
    ! tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$pattern"; then
    echo "services: $name not running (stale pid file)"
    rm -f "$pidf"
    return 0
  fi
  kill "-$sig" "$pid"
  for ((i = 0; i < 150; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "services: $name (pid $pid) did not stop in 15 s, killing it" >&2
    kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$pidf"
  echo "services: $name stopped"
}

# PostgreSQL's fast shutdown is SIGINT; the others end cleanly on SIGTERM.
stop_one postgres "$STATE/postgres/data/postmaster.pid" postgres INT &
stop_one mariadb "$STATE/mariadb/mariadb.pid" mariadbd TERM &
stop_one redis "$STATE/redis/redis.pid" redis-server TERM &
stop_one ssh "$STATE/ssh/sshd.pid" sshd TERM &
wait
