#!/usr/bin/env bash
# Starts or stops the bundled database server.
#   scripts/ferretdb.sh start PORT DATA_DIR PID_FILE [LOG_FILE]
#   scripts/ferretdb.sh stop PID_FILE
#   scripts/ferretdb.sh free-port
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

case "${1:-}" in
  start)
    port=$2 data=$3 pidfile=$4 log=${5:-/dev/null}
    mkdir -p "$data"
    "$root/.deps/bin/ferretdb-sqlite" -listen-addr "127.0.0.1:$port" -sqlite-dir "$data" \
      </dev/null >>"$log" 2>&1 &
    echo $! > "$pidfile"
    for _ in $(seq 1 200); do
      if answers "$port"; then exit 0; fi
      kill -0 "$(cat "$pidfile")" 2>/dev/null || { echo "ferretdb: server exited; see $log" >&2; exit 1; }
      sleep 0.05
    done
    echo "ferretdb: no answer on port $port after 10 s" >&2
    exit 1
    ;;
  stop)
    pidfile=$2
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
    ;;
  free-port)
    for _ in $(seq 1 100); do
      p=$((20000 + RANDOM % 40000))
      answers "$p" || { echo "$p"; exit 0; }
    done
    echo "ferretdb: no free port found" >&2; exit 1
    ;;
  *)
    echo "usage: $0 start PORT DATA_DIR PID_FILE [LOG_FILE] | stop PID_FILE | free-port" >&2
    exit 2
    ;;
esac
