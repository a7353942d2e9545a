#!/usr/bin/env bash
# Runs the supervisor's Go tests with the Go given, or skips (77) when that
# Go is older than 1.21, which cannot fetch the toolchain go.mod asks for.
set -euo pipefail
go=$1
v=$("$go" env GOVERSION 2>/dev/null || echo go1.0)
minor=$(sed -E 's/^go1\.([0-9]+).*/\1/' <<<"$v")
if [ "$minor" -lt 21 ]; then
  echo "skipped: $v is older than Go 1.21"
  exit 77
fi
cd "$(dirname "$0")"
exec "$go" test -count=1 .
