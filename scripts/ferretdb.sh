#!/usr/bin/env bash
# Starts or stops the bundled database: PostgreSQL on a data folder of its
# own behind a MongoDB wire-protocol server on 127.0.0.1:PORT, both run by
# one supervising process (.deps/bin/ferretdb-postgresql, made by setup.sh).
#   scripts/ferretdb.sh start PORT DATA_DIR PID_FILE [LOG_FILE]
#       returns once a MongoDB ping succeeds; PostgreSQL's data is DATA_DIR/postgresql
#   scripts/ferretdb.sh start-front PORT PG_URL PID_FILE [LOG_FILE]
#       the MongoDB server alone, in front of the PostgreSQL database at
#       PG_URL (e.g. another start's: postgres://ferretdb@/ferretdb?host=DATA_DIR/socket),
#       so that several fronts share one store; stopped with stop
#   scripts/ferretdb.sh stop PID_FILE
#       stops both servers cleanly
#   scripts/ferretdb.sh stop-db PID_FILE / start-db PID_FILE
#       PostgreSQL alone goes down (the MongoDB port stays open and answers
#       with errors) and comes back; for outage tests
#   scripts/ferretdb.sh stop-under DIR
#       stops every bundled database whose data folder lies under DIR
#   scripts/ferretdb.sh free-port
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# TESSALY_FERRETDB_BIN: another build of it (a test of changed sources).
bin=${TESSALY_FERRETDB_BIN:-$root/.deps/bin/ferretdb-postgresql}
start_limit=90   # seconds; a first start runs initdb, a start after a crash replays the log
stop_limit=60

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# True while process $1 exists and is no zombie.
alive() { local s; s=$(ps -o stat= -p "$1" 2>/dev/null) && [ "${s:0:1}" != Z ]; }
# True when process $1 is a supervisor started from this script's binary.
ours() { alive "$1" && tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | head -n 1 | grep -qx "$bin"; }
# The value of flag $2 on the command line of process $1.
flag_of() { tr '\0' '\n' <"/proc/$1/cmdline" | awk -v f="$2" 'take { print; exit } $0 == f { take = 1 }'; }
children() { ps -o pid= --ppid "$1" 2>/dev/null | tr -d ' ' || true; }
# wait_gone SECONDS PID...: true when every process ended in time.
wait_gone() {
  local limit=$((SECONDS + $1)) p left
  shift
  while :; do
    left=0
    for p in "$@"; do alive "$p" && left=1; done
    ((left)) || return 0
    ((SECONDS < limit)) || return 1
    sleep 0.05
  done
}
pidfile_pid() {
  [ -f "$1" ] || { echo "ferretdb: no pid file $1" >&2; exit 1; }
  local pid
  pid=$(cat "$1")
  ours "$pid" || { echo "ferretdb: process $pid of $1 is not a running bundled database" >&2; exit 1; }
  echo "$pid"
}
ping_ok() { "$bin" -ping "$(flag_of "$1" -listen-addr)" -pid "$1" 2>/dev/null; }
# wait_ping PID LOG: waits until the server of PID answers a ping.
wait_ping() {
  local pid=$1 log=$2 limit=$((SECONDS + start_limit))
  until ping_ok "$pid"; do
    alive "$pid" || { echo "ferretdb: the database stopped during its start; see $log" >&2; return 1; }
    ((SECONDS < limit)) || { echo "ferretdb: no answer after $start_limit s; see $log" >&2; return 1; }
    sleep 0.1
  done
}
# stop_pid PID: the supervisor stops the MongoDB server, then PostgreSQL
# (fast shutdown). Should it hang, it is killed, and PostgreSQL, which gets
# SIGINT when its parent dies, is waited for too.
stop_pid() {
  local pid=$1 kids
  kids=$(children "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait_gone "$stop_limit" "$pid" && return 0
  echo "ferretdb: process $pid did not stop in $stop_limit s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  # shellcheck disable=SC2086
  [ -z "$kids" ] || wait_gone 30 $kids || kill -KILL $kids 2>/dev/null || true
}

# launch PID_FILE LOG ARGS...: starts the supervisor with ARGS and waits
# for its ping; on failure stops it and shows the log's end.
launch() {
  local pidfile=$1 log=$2 pid
  shift 2
  [ -x "$bin" ] || { echo "ferretdb: $bin is missing; run scripts/setup.sh" >&2; exit 1; }
  "$bin" "$@" </dev/null >>"$log" 2>&1 &
  pid=$!
  echo "$pid" >"$pidfile"
  if ! wait_ping "$pid" "$log"; then
    alive "$pid" && stop_pid "$pid"
    rm -f "$pidfile"
    [ ! -f "$log" ] || tail -n 20 "$log" >&2
    exit 1
  fi
}

case "${1:-}" in
  start)
    port=$2 data=$3 pidfile=$4 log=${5:-/dev/null}
    mkdir -p "$data"
    data=$(cd "$data" && pwd)
    launch "$pidfile" "$log" -listen-addr "127.0.0.1:$port" -data-dir "$data"
    ;;
  start-front)
    port=$2 url=$3 pidfile=$4 log=${5:-/dev/null}
    launch "$pidfile" "$log" -listen-addr "127.0.0.1:$port" -postgresql-url "$url"
    ;;
  stop)
    pidfile=$2
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    if ours "$pid"; then stop_pid "$pid"; fi
    rm -f "$pidfile"
    ;;
  stop-db)
    pid=$(pidfile_pid "$2")
    kids=$(children "$pid")
    kill -USR1 "$pid"
    # shellcheck disable=SC2086
    [ -z "$kids" ] || wait_gone "$stop_limit" $kids ||
      { echo "ferretdb: PostgreSQL did not stop in $stop_limit s" >&2; exit 1; }
    ;;
  start-db)
    pid=$(pidfile_pid "$2")
    kill -USR2 "$pid"
    wait_ping "$pid" "the database's log"
    ;;
  stop-under)
    [ -d "$2" ] || exit 0
    dir=$(cd "$2" && pwd)
    ps -eo pid=,args= | while read -r pid cmd; do
      case "$cmd" in "$bin "*) ;; *) continue ;; esac
      ours "$pid" || continue
      data=$(flag_of "$pid" -data-dir) || continue
      case "$data" in
        "$dir"/*) echo "ferretdb: stopping the database left running in $data" >&2
                  stop_pid "$pid" ;;
      esac
    done
    ;;
  free-port)
    # Below the range the system takes local ports of outgoing connections
    # from, which a listener cannot bind while one is in use.
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range || low=32768
    span=$((low > 21024 ? low - 20000 : 10000))
    for _ in $(seq 1 100); do
      p=$((low > 21024 ? 20000 + RANDOM % span : 61000 + RANDOM % 4000))
      answers "$p" || { echo "$p"; exit 0; }
    done
    echo "ferretdb: no free port found" >&2; exit 1
    ;;
  *)
    echo "usage: $0 start PORT DATA_DIR PID_FILE [LOG_FILE] | start-front PORT PG_URL PID_FILE [LOG_FILE] |" \
      "stop PID_FILE | stop-db PID_FILE |" \
      "start-db PID_FILE | stop-under DIR | free-port" >&2
    exit 2
    ;;
esac
