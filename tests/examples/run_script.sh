#!/usr/bin/env bash
# Runs scripts/run.sh in a scratch copy of the tree whose set-up and bundled
# database are stand-ins and whose build/ holds the binaries given, on the
# test database, with the configured port already taken: the script must
# end with the service's own exit status (not 0) after its cleanup ran.
# Exit 77 (skipped) without TESSALY_TEST_MONGO.
#   tests/examples/run_script.sh TESSALY_BINARY TESSALY_IMAGEGEN
set -euo pipefail
binary=$1
imagegen=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
[ -n "${TESSALY_TEST_MONGO:-}" ] || { echo "skipped: TESSALY_TEST_MONGO is not set"; exit 77; }
tmp=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/tree/scripts" "$tmp/tree/build" "$tmp/tree/examples" "$tmp/tree/web"
cp "$src/scripts/run.sh" "$tmp/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tmp/tree/scripts/setup.sh"
printf '#!/bin/sh\necho "$1" >>"%s/ferretdb-calls"\n' "$tmp" >"$tmp/tree/scripts/ferretdb.sh"
chmod +x "$tmp/tree/scripts/"*.sh
ln -s "$binary" "$tmp/tree/build/tessaly"
ln -s "$imagegen" "$tmp/tree/build/tessaly-imagegen"

# A listener on a free port, held for the whole test.
python3 -c '
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)
' >"$tmp/port" &
holder=$!
for _ in $(seq 1 200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(cat "$tmp/port")
[ -n "$port" ] || { echo "no port held"; exit 1; }

mongo=${TESSALY_TEST_MONGO#mongodb://}
printf '{"ip": "%s", "database": "run_script_%s_%s"}\n' "$mongo" "$$" "$RANDOM" >"$tmp/tree/examples/mongodbConfig.json"
sed -e "s/\"serverPort\": \"8080\"/\"serverPort\": \"$port\"/" -e 's/"serverIP": "0.0.0.0"/"serverIP": "127.0.0.1"/' \
  "$src/examples/serverConfig.json" >"$tmp/tree/examples/serverConfig.json"
grep -q "\"serverPort\": \"$port\"" "$tmp/tree/examples/serverConfig.json" || { echo "no serverPort line to change"; exit 1; }

# The service alone, in the same folder, gives the status to expect.
status=0
timeout 60 "$tmp/tree/scripts/run.sh" </dev/null >"$tmp/out" 2>&1 || status=$?
cat "$tmp/out"
want=0
(cd "$tmp/tree/run" && timeout 60 "$binary" </dev/null >/dev/null 2>&1) || want=$?
[ "$want" -ne 0 ] || { echo "the service started on a port already taken"; exit 1; }
[ "$status" -eq "$want" ] || { echo "run.sh ended with $status, the service with $want"; exit 1; }
grep -qx stop "$tmp/ferretdb-calls" 2>/dev/null || { echo "run.sh's cleanup did not run"; exit 1; }
echo "ok: run.sh ended with the service's status $status after its cleanup"
