#!/usr/bin/env bash
# Checks docs/openapi.yaml with openapi-spec-validator, then the service
# against it with schemathesis, twice: with every route on (widget, site
# secret, audio), and with the recommended settings of
# examples/serverConfig.json plus audio and a site secret, where the proof of
# work, the consumed captchas and the per-client limits are checked too.
# Each service has a database of its own on TESSALY_TEST_MONGO, loopback
# only, a bounded number of cases. Exit 77 (skipped) without the tools
# (scripts/setup.sh installs them in .venv) or without a database.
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

# Starts the service in $work/$1 with the settings $2 (JSON object members,
# no braces) on a free port; sets port and pid. Another program may take
# the chosen port before the service binds it.
start() {
  local folder="$work/$1" settings=$2
  mkdir -p "$folder/logs"
  ln -s "$work/images" "$folder/images"
  echo "{\"ip\":\"$TESSALY_TEST_MONGO\",\"database\":\"t_openapi_$1_$$\"}" >"$folder/mongodbConfig.json"
  for attempt in 1 2 3; do
    port=$("$root/scripts/ferretdb.sh" free-port)
    echo "{$settings, \"serverPort\":\"$port\"}" >"$folder/serverConfig.json"
    (cd "$folder" && exec "$binary" >"$folder/service.log" 2>&1) &
    pid=$!
    for _ in $(seq 300); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && return 0
    wait "$pid" || true
    pid=
    grep -q "address already in use" "$folder/service.log" && [ "$attempt" -lt 3 ] && continue
    echo "the service did not start:"; cat "$folder/service.log"; exit 1
  done
}

stop() {
  kill "$pid"
  wait "$pid" || true
  pid=
}

# The replies to invalid requests and to other methods are the service's
# own (an answer it cannot read is false; 404, never 405), so the checks
# that expect a rejection are left out. One worker: several at once trip a
# fault of the Python parser in the tool's coverage phase. Run from the
# scratch folder, where the tool keeps its own files.
export PYTHONPATH="$root/tests/api" TESSALY_OPENAPI="$root/docs/openapi.yaml" TESSALY_TEST_SECRET=openapi-test-secret
check() {
  (cd "$work" && TESSALY_TEST_URL="http://127.0.0.1:$port" SCHEMATHESIS_HOOKS=$1 \
    "$venv/bin/schemathesis" --no-color run "$root/docs/openapi.yaml" --url "http://127.0.0.1:$port" \
      --checks all --exclude-checks negative_data_rejection,unsupported_method \
      --max-redirects 0 --max-examples 30 --workers 1 --request-timeout 10)
}

echo "== every route on"
start every '"imgsFolder":"images","widget":"true","siteSecret":"openapi-test-secret",
 "answerOnce":"true","captchaLifetime":"10m","uuidSource":"internal","audioChallenge":"true"'
check answer_work
stop

# The recommended settings as users copy them, with the work lowered from
# 18 bits to 8 so that the hooks solve each answer's in milliseconds, not
# a quarter of a second; the per-client limits stay: the hooks and the
# work check come as clients of their own through the trusted loopback
# proxy, and the tool's own requests may meet the documented 429.
echo "== the recommended settings, proofOfWork lowered to 8 bits"
recommended=$("$venv/bin/python" - "$root/examples/serverConfig.json" <<'PY'
import json, sys
settings = json.load(open(sys.argv[1]))
settings.pop("serverPort")
settings.update(imgsFolder="images", proofOfWork="8", audioChallenge="true", siteSecret="openapi-test-secret")
print(json.dumps(settings)[1:-1])
PY
)
start recommended "$recommended"
TESSALY_TEST_URL="http://127.0.0.1:$port" "$venv/bin/python" "$root/tests/api/work_check.py"
# Each answer that showed its work reached the judging, where it came
# sooner than minAnswerTime allows: the service logs one line for each.
judged() { grep -c "was answered sooner than minAnswerTime" "$work/recommended/service.log" || true; }
before=$(judged)
check answer_work
stop
judged=$(($(judged) - before))
echo "answers of the generator that showed their work and were judged: $judged"
[ "$judged" -ge 20 ] || { echo "too few of the generated answers reached the judging"; exit 1; }
