#!/usr/bin/env bash
# Runs the instances' block of examples/tessaly.logrotate on two real
# service instances (working folders NAME/ in a temporary folder standing
# for /srv/tessaly, without the su line and the owner of `create`, and
# with systemd's signal failing, so that it goes to each instance's
# pidFile): both instances' process and access logs must be renamed, made
# anew, and reopened by their instance after one signal each; the single
# service's block must leave them alone. Exit 77 (skipped) when logrotate
# or TESSALY_TEST_MONGO is missing.
#   tests/examples/rotate_instances.sh TESSALY_BINARY
set -euo pipefail
binary=$(realpath "$1")
rules="$(dirname "$0")/../../examples/tessaly.logrotate"
command -v logrotate >/dev/null || { echo "skipped: logrotate is missing"; exit 77; }
[ -n "${TESSALY_TEST_MONGO:-}" ] || { echo "skipped: TESSALY_TEST_MONGO is not set"; exit 77; }
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT
fail() { echo "$1"; ls -laR "$tmp/srv"; exit 1; }

sed -e "s#/srv/tessaly/#$tmp/srv/#g" -e '/^ *su /d' -e 's#^\( *create [0-7]*\) .*#\1#' \
    -e "s#/run/tessaly-\*/#$tmp/run-*/#g" -e "s#/run/tessaly/#$tmp/run/#g" \
    -e 's#^\( *\)systemctl kill #\1false #' "$rules" >"$tmp/rules"
grep -q "^$tmp/srv/\*/logs/log-\*\.log $tmp/srv/\*/logs/access\.log {" "$tmp/rules" ||
  fail "no block for /srv/tessaly/*/logs/log-*.log and access.log"
grep -q "false --signal=HUP --kill-whom=main 'tessaly@\*.service'" "$tmp/rules" ||
  fail "the instances' block does not signal tessaly@*.service through systemctl first"

mkdir -p "$tmp/srv/images/leopard" "$tmp/srv/images/cat"
echo x >"$tmp/srv/images/leopard/a.png"
echo x >"$tmp/srv/images/cat/b.png"
ports=()
for name in a b; do
  mkdir -p "$tmp/srv/$name/logs" "$tmp/run-$name"
  printf '{"ip": "%s", "database": "rotate_instances_%s"}\n' "${TESSALY_TEST_MONGO#mongodb://}" "$$" \
    >"$tmp/srv/$name/mongodbConfig.json"
  printf '{"serverIP": "127.0.0.1", "serverPort": "", "imgsFolder": "%s", "uuidSource": "internal",
 "accessLog": "logs/access.log", "pidFile": "%s"}\n' "$tmp/srv/images" "$tmp/run-$name/tessaly.pid" \
    >"$tmp/srv/$name/serverConfig.json"
  (cd "$tmp/srv/$name" && exec "$binary") >"$tmp/$name.out" 2>&1 &
  pids+=($!)
  port=
  for _ in $(seq 1 600); do
    port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$tmp/$name.out")
    [ -n "$port" ] && [ -s "$tmp/run-$name/tessaly.pid" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { cat "$tmp/$name.out"; fail "instance $name did not start"; }
  ports+=("$port")
done
# request PORT N: one request whose line tells it apart.
request() { exec 3<>"/dev/tcp/127.0.0.1/$1"; printf 'GET /?n=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$2" >&3; cat <&3 >/dev/null; exec 3<&-; }
for p in "${ports[@]}"; do request "$p" before; done
logrotate --force --state "$tmp/state" "$tmp/rules"
for name in a b; do
  for _ in $(seq 1 200); do grep -q "access log reopened" "$tmp/srv/$name/logs"/log-*.log 2>/dev/null && break; sleep 0.05; done
done
for p in "${ports[@]}"; do request "$p" after; done
for i in 0 1; do kill -TERM "${pids[$i]}"; wait "${pids[$i]}" || fail "instance $i ended with status $?"; done
pids=()
for name in a b; do
  logs=$tmp/srv/$name/logs
  live=("$logs"/log-*.log)
  [ ${#live[@]} -eq 1 ] && [ -f "${live[0]}.1" ] || fail "$name: no renamed process log beside a live one"
  [ -f "$logs/access.log.1" ] && [ -f "$logs/access.log" ] || fail "$name: no renamed access log beside a live one"
  grep -q "process log reopened" "${live[0]}" || fail "$name: the instance did not reopen its process log"
  [ "$(grep -c "reopened" "${live[0]}")" = 2 ] || fail "$name: not one signal: $(grep reopened "${live[0]}")"
  grep -q "n=before" "$logs/access.log.1" && ! grep -q "n=before" "$logs/access.log" ||
    fail "$name: the line before the rotation is not in the renamed access log alone"
  grep -q "n=after" "$logs/access.log" || fail "$name: the line after the rotation is not in the new access log"
done
echo "ok: both instances' logs renamed, made anew and reopened after one signal each"
