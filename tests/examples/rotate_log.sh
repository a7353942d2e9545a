#!/usr/bin/env bash
# Runs the rules of examples/tessaly.logrotate on the logs of the real
# service (in a temporary working folder, without the su line and the
# owner of `create`, whose user need not exist here, and with systemd's
# signal failing, as on a machine without it, so that the signal goes to
# the service's pidFile) while a client sends 8,000 requests at a steady
# 1,000 a second, with the rotation forced halfway: every request's line
# must be in the process log and the access log once, the earlier ones in
# the renamed files, the later ones in the files made at the paths. Exit
# 77 (skipped) when logrotate or TESSALY_TEST_MONGO is missing.
#   tests/examples/rotate_log.sh TESSALY_BINARY
set -euo pipefail
binary=$1
rules="$(dirname "$0")/../../examples/tessaly.logrotate"
command -v logrotate >/dev/null || { echo "skipped: logrotate is missing"; exit 77; }
[ -n "${TESSALY_TEST_MONGO:-}" ] || { echo "skipped: TESSALY_TEST_MONGO is not set"; exit 77; }
tmp=$(mktemp -d)
svc=
trap '[ -z "$svc" ] || kill "$svc" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "$1"; ls -la "$tmp/work/logs"; exit 1; }

sed -e "s#/srv/tessaly/logs/#$tmp/work/logs/#g" -e '/^ *su /d' -e 's#^\( *create [0-7]*\) .*#\1#' \
    -e "s#/run/tessaly/tessaly.pid#$tmp/tessaly.pid#g" \
    -e 's#^\( *\)systemctl kill --signal=HUP --kill-whom=main tessaly.service #\1false #' \
    "$rules" >"$tmp/rules"
grep -q "^$tmp/work/logs/log-\*\.log $tmp/work/logs/access\.log {" "$tmp/rules" ||
  fail "no block for /srv/tessaly/logs/log-*.log and access.log"
grep -q "^ *create [0-7]*$" "$tmp/rules" || fail "the block does not make new files (create)"
grep -q "copytruncate" "$tmp/rules" && fail "the block copies and truncates"
grep -q "^ *false >/dev/null" "$tmp/rules" || fail "the block does not signal through systemctl first"
grep -q "kill -HUP \"\$(cat $tmp/tessaly.pid)\"" "$tmp/rules" || fail "the block does not fall back to the pidFile"

mkdir -p "$tmp/work/images/leopard" "$tmp/work/images/cat"
echo x >"$tmp/work/images/leopard/a.png"
echo x >"$tmp/work/images/cat/b.png"
printf '{"ip": "%s", "database": "rotate_log_%s_%s"}\n' "${TESSALY_TEST_MONGO#mongodb://}" "$$" "$RANDOM" \
  >"$tmp/work/mongodbConfig.json"
printf '{"serverIP": "127.0.0.1", "serverPort": "", "imgsFolder": "images", "uuidSource": "internal",
 "accessLog": "logs/access.log", "pidFile": "%s"}\n' "$tmp/tessaly.pid" >"$tmp/work/serverConfig.json"
(cd "$tmp/work" && exec "$binary") >"$tmp/stdout" 2>&1 &
svc=$!
port=
for _ in $(seq 1 600); do
  port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$tmp/stdout")
  [ -z "$port" ] && kill -0 "$svc" 2>/dev/null || break
  sleep 0.05
done
[ -n "$port" ] || { cat "$tmp/stdout"; fail "the service did not start"; }
for _ in $(seq 1 600); do [ -s "$tmp/tessaly.pid" ] && break; sleep 0.05; done
[ "$(cat "$tmp/tessaly.pid")" = "$svc" ] || fail "the pidFile does not hold the service's PID"

python3 - "$port" "$tmp" <<'EOF'
import http.client, subprocess, sys, time
port, tmp = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
start = time.monotonic()
rotation = None
for i in range(8000):
    wait = start + i / 1000 - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    if i == 4000:
        rotation = subprocess.Popen(["logrotate", "--force", "--state", tmp + "/state", tmp + "/rules"])
    conn.request("GET", "/?n=%d" % i)
    reply = conn.getresponse()
    reply.read()
    assert reply.status == 200, reply.status
assert rotation.wait(timeout=60) == 0, "logrotate failed"
print("8000 requests in %.1f s" % (time.monotonic() - start))
EOF
kill -TERM "$svc"
wait "$svc" || fail "the service ended with status $?"
svc=
[ ! -e "$tmp/tessaly.pid" ] || fail "the pidFile is left after an orderly stop"

cd "$tmp/work/logs"
live=(log-*.log)
[ ${#live[@]} -eq 1 ] && [ -f "${live[0]}.1" ] || fail "no renamed process log beside a live one"
[ -f access.log.1 ] && [ -f access.log ] || fail "no renamed access log beside a live one"
grep -q "process log reopened" "${live[0]}" || fail "the service did not reopen its log"
# count FILES...: how many request lines they hold, and how many different ones.
count() { grep -h -o -E $'GET\t/\\?n=[0-9]+\t|"GET /\\?n=[0-9]+ ' "$@" | sort | uniq -c | awk '{ n += $1; u++ } END { print n + 0, u + 0 }'; }
# check OLD NEW: all 8000 request lines once across the two, some in each.
check() {
  local total unique before after
  read -r total unique < <(count "$1" "$2")
  [ "$total" = 8000 ] && [ "$unique" = 8000 ] || fail "$2: $total request lines, $unique different, of 8000"
  read -r before _ < <(count "$1")
  read -r after _ < <(count "$2")
  [ "$before" -gt 0 ] && [ "$after" -gt 0 ] || fail "$2: $before lines before the rotation, $after after"
  echo "$2: $before + $after lines, none lost or twice"
}
check "${live[0]}.1" "${live[0]}"
check access.log.1 access.log
echo "ok: renamed, made anew, signalled through the pidFile; all 8000 lines in each log once"
