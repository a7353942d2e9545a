#!/usr/bin/env bash
# Checks examples/tessaly.service with systemd-analyze verify, its ExecStart
# and ExecStartPre pointed at the binaries given; any complaint fails. Exit
# 77 (skipped) when the command is missing.
#   tests/examples/verify_unit.sh TESSALY_BINARY TESSALY_CHECK
set -euo pipefail
binary=$1
check=$2
unit="$(dirname "$0")/../../examples/tessaly.service"
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is missing"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed -e "s#^ExecStart=/usr/bin/tessaly\$#ExecStart=$binary#" \
    -e "s#^ExecStartPre=/usr/bin/tessaly-check\$#ExecStartPre=$check#" "$unit" >"$tmp/tessaly.service"
grep -qx "ExecStart=$binary" "$tmp/tessaly.service" || { echo "no ExecStart=/usr/bin/tessaly line"; exit 1; }
grep -qx "ExecStartPre=$check" "$tmp/tessaly.service" || { echo "no ExecStartPre=/usr/bin/tessaly-check line"; exit 1; }
status=0
out=$(systemd-analyze verify "$tmp/tessaly.service" 2>&1) || status=$?
if [ $status -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify (status $status):"
  echo "$out"
  exit 1
fi
echo "ok: systemd-analyze verify has nothing to say"
