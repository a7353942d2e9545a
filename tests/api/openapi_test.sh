#!/usr/bin/env bash
# Checks docs/openapi.yaml with openapi-spec-validator, then the service
# against it with schemathesis: every route on (widget, site secret, audio), a
# database of its own on TESSALY_TEST_MONGO, loopback only, a bounded
# number of cases. Exit 77 (skipped) without the tools (scripts/setup.sh
# installs them in .venv) or without a database.
#   tests/api/openapi_test.sh TESSALY_BINARY TESSALY_IMAGEGEN
set -euo pipefail
binary=$(realpath "$1")
imagegen=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
venv="$root/.venv"
if [ ! -x "$venv/bin/schemathesis" ] || [ ! -x "$venv/bin/openapi-spec-validator" ]; then
  echo "skipped: schemathesis is missing; run scripts/setup.sh"
  exit 77
fi
[ -n "${TESSALY_TEST_MONGO:-}" ] || { echo "skipped: TESSALY_TEST_MONGO is not set"; exit 77; }

"$venv/bin/openapi-spec-validator" "$root/docs/openapi.yaml"

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$imagegen" "$work/images" --demo >/dev/null
echo "{\"ip\":\"$TESSALY_TEST_MONGO\",\"database\":\"t_openapi_$$\"}" >"$work/mongodbConfig.json"

# Another program may take the chosen port before the service binds it.
for attempt in 1 2 3; do
  port=$("$root/scripts/ferretdb.sh" free-port)
  cat >"$work/serverConfig.json" <<JSON
{"serverPort":"$port","imgsFolder":"images","widget":"true","siteSecret":"openapi-test-secret",
 "answerOnce":"true","captchaLifetime":"10m","uuidSource":"internal","audioChallenge":"true"}
JSON
  (cd "$work" && exec "$binary" >"$work/service.log" 2>&1) &
  pid=$!
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && break
  wait "$pid" || true
  pid=
  grep -q "address already in use" "$work/service.log" && [ "$attempt" -lt 3 ] && continue
  echo "the service did not start:"; cat "$work/service.log"; exit 1
done

# The replies to invalid requests and to other methods are the service's
# own (an answer it cannot read is false; 404, never 405), so the checks
# that expect a rejection are left out. One worker: several at once trip a
# fault of the Python parser in the tool's coverage phase.
export SCHEMATHESIS_HOOKS=text_bodies PYTHONPATH="$root/tests/api" TESSALY_OPENAPI="$root/docs/openapi.yaml"
export TESSALY_TEST_SECRET=openapi-test-secret TESSALY_TEST_URL="http://127.0.0.1:$port"
# Run from the scratch folder, where the tool keeps its own files.
cd "$work"
"$venv/bin/schemathesis" --no-color run "$root/docs/openapi.yaml" --url "http://127.0.0.1:$port" \
  --checks all --exclude-checks negative_data_rejection,unsupported_method \
  --max-redirects 0 --max-examples 30 --workers 1 --request-timeout 10
