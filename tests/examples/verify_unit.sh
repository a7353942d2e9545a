#!/usr/bin/env bash
# Checks examples/tessaly.service, and examples/tessaly@.service as its
# instance tessaly@a.service, with systemd-analyze verify, their ExecStart
# and ExecStartPre pointed at the binaries given; any complaint fails. The
# template's instance must have a working folder, a runtime folder and
# writable logs of its own. Exit 77 (skipped) when the command is missing.
#   tests/examples/verify_unit.sh TESSALY_BINARY TESSALY_CHECK
set -euo pipefail
binary=$1
check=$2
examples="$(dirname "$0")/../../examples"
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is missing"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for unit in tessaly.service tessaly@.service; do
  sed -e "s#^ExecStart=/usr/bin/tessaly\$#ExecStart=$binary#" \
      -e "s#^ExecStartPre=/usr/bin/tessaly-check\$#ExecStartPre=$check#" "$examples/$unit" >"$tmp/$unit"
  grep -qx "ExecStart=$binary" "$tmp/$unit" || { echo "$unit: no ExecStart=/usr/bin/tessaly line"; exit 1; }
  grep -qx "ExecStartPre=$check" "$tmp/$unit" || { echo "$unit: no ExecStartPre=/usr/bin/tessaly-check line"; exit 1; }
done
for line in WorkingDirectory=/srv/tessaly/%i RuntimeDirectory=tessaly-%i ReadWritePaths=/srv/tessaly/%i/logs; do
  grep -qx "$line" "$tmp/tessaly@.service" || { echo "tessaly@.service: no $line line"; exit 1; }
done
for unit in tessaly.service tessaly@a.service; do
  status=0
  out=$(systemd-analyze verify "$tmp/$unit" 2>&1) || status=$?
  if [ $status -ne 0 ] || [ -n "$out" ]; then
    echo "$unit: systemd-analyze verify (status $status):"
    echo "$out"
    exit 1
  fi
done
echo "ok: systemd-analyze verify has nothing to say about either unit"
