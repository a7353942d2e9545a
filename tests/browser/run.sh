#!/usr/bin/env bash
# Runs the browser tests (the demo page, the widget) in headless Chromium. Needs
# TESSALY_BINARY, TESSALY_IMAGEGEN and TESSALY_TEST_MONGO; exits with the test's status.
set -euo pipefail
for v in TESSALY_BINARY TESSALY_IMAGEGEN TESSALY_TEST_MONGO; do
  [ -n "${!v:-}" ] || { echo "run.sh: $v is not set" >&2; exit 2; }
done
# The test runs from its own folder, so paths given relative to the caller's are made absolute.
TESSALY_BINARY=$(realpath "$TESSALY_BINARY")
TESSALY_IMAGEGEN=$(realpath "$TESSALY_IMAGEGEN")
export TESSALY_BINARY TESSALY_IMAGEGEN TESSALY_TEST_MONGO
cd "$(dirname "$0")"
[ -d node_modules/playwright-core ] || { echo "run.sh: the test driver is missing; run scripts/setup.sh" >&2; exit 2; }
# One file at a time: each starts services and a browser of its own.
exec node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
