#!/usr/bin/env bash
# Sets up, starts a throw-away database server, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer, runs every test and each fuzz harness for a
# short time, and stops the server.
# The exit status is the tests'.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh --deps-only

# PostgreSQL, which runs as an unprivileged user when this runs as root,
# must be able to enter the folder; the tests' own folders go inside too, so
# that a database a test started and could not stop is stopped here.
tmp=$(mktemp -d)
chmod 711 "$tmp"
mkdir -m 711 "$tmp/tests"
cleanup() {
  scripts/ferretdb.sh stop "$tmp/ferretdb.pid"
  scripts/ferretdb.sh stop-under "$tmp"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# Another program may take the chosen port before the database binds it.
for attempt in 1 2 3; do
  port=$(scripts/ferretdb.sh free-port)
  scripts/ferretdb.sh start "$port" "$tmp/data" "$tmp/ferretdb.pid" "$tmp/ferretdb.log" && break
  [ "$attempt" -lt 3 ] || exit 1
done
export TESSALY_TEST_MONGO="127.0.0.1:$port"
export TMPDIR="$tmp/tests"
# The MongoDB driver keeps counters in /dev/shm/mongoc-PID, which a process
# that never cleans the driver up leaves behind; with PIDs reused, a later
# process finds its name taken and warns on standard error, which tests read.
export MONGOC_DISABLE_SHM=1

jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTESSALY_SANITIZE=address,undefined -DTESSALY_WERROR=ON >/dev/null
cmake --build build-test
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSALY_SANITIZE=thread \
  -DTESSALY_TESTS=ON >/dev/null
cmake --build build-tsan --target tessaly_tests
# Clang's thread-safety analysis over every source, warnings as errors: a
# guarded member touched without its lock does not build.
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTESSALY_WERROR=ON >/dev/null
cmake --build build-clang

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0

# The C++ sources stay as their .clang-format lays them out.
if ! git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror; then
  echo "test: some sources are not formatted: run clang-format -i on them" >&2
  status=1
fi

# The demo page in a real browser, against the sanitizer build.
TESSALY_BINARY="$root/build-test/tessaly" TESSALY_IMAGEGEN="$root/build-test/tessaly-imagegen" \
  tests/browser/run.sh || status=$?

# The tests that run threads against each other (label "threads"), again
# under ThreadSanitizer.
TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build-tsan -L threads --output-on-failure -j "$jobs" || status=$?

# The fuzz harnesses, about 20 seconds each under clang's sanitizers.
fuzz/run 20 || status=$?

# Every unit and black-box test; its summary closes the run.
ctest --test-dir build-test --output-on-failure -j "$jobs" || status=$?
exit $status
