#!/usr/bin/env bash
# Sets up, starts a throw-away database server, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer, runs every test and stops the server.
# The exit status is the tests'.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh --deps-only

tmp=$(mktemp -d)
port=$(scripts/ferretdb.sh free-port)
cleanup() { scripts/ferretdb.sh stop "$tmp/ferretdb.pid"; rm -rf "$tmp"; }
trap cleanup EXIT
scripts/ferretdb.sh start "$port" "$tmp/data" "$tmp/ferretdb.pid" "$tmp/ferretdb.log"
export TESSALY_TEST_MONGO="127.0.0.1:$port"

jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTESSALY_SANITIZE=address,undefined >/dev/null
cmake --build build-test
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=thread >/dev/null
cmake --build build-tsan --target tessaly_tests

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0

# The demo page in a real browser, against the sanitizer build.
TESSALY_BINARY="$root/build-test/tessaly" TESSALY_IMAGEGEN="$root/build-test/tessaly-imagegen" \
  tests/browser/run.sh || status=$?

# The tests that run threads against each other, again under ThreadSanitizer.
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" build-tsan/tessaly_tests \
  --gtest_filter='Engine.Concurrent*:HttpServerTest.Serves*:HttpServerTest.Holds*:HttpServerTest.Survives*:HttpServerTest.Shutdown*:HttpServerTest.Clients*:HttpServerTest.Closes*' \
  || status=$?

# Every unit and black-box test; its summary closes the run.
ctest --test-dir build-test --output-on-failure -j "$jobs" || status=$?
exit $status
