#!/usr/bin/env bash
# Runs the rules of examples/tessaly.logrotate (on a temporary logs/, without
# the su line, whose user need not exist here) while a writer holds the log
# open for appending, as the service does: the rotated copy must hold the
# lines before, the live file only the lines after, with no gap of zero
# bytes; the access log must be renamed and the signal sent. Exit 77
# (skipped) when logrotate is missing.
set -euo pipefail
rules="$(dirname "$0")/../../examples/tessaly.logrotate"
if ! command -v logrotate >/dev/null; then
  echo "skipped: logrotate is missing"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/logs"
# The access log's signal becomes a note that it was sent.
sed -e "s#^/srv/tessaly/logs/#$tmp/logs/#" -e '/^ *su /d' \
    -e "s#^\( *\)systemctl kill --signal=HUP --kill-whom=main tessaly.service .*#\1echo sent >$tmp/hup#" \
    "$rules" >"$tmp/rules"
grep -q "^$tmp/logs/log-\*\.log {" "$tmp/rules" || { echo "no /srv/tessaly/logs/log-*.log block"; exit 1; }
grep -q "^$tmp/logs/access\.log {" "$tmp/rules" || { echo "no /srv/tessaly/logs/access.log block"; exit 1; }
grep -q "echo sent" "$tmp/rules" || { echo "the access log block sends no SIGHUP"; exit 1; }

log="$tmp/logs/log-2024-01-01 00:00:00.0 +0000 UTC.log"
exec 3>>"$log"
echo "before rotation" >&3
echo "access line" >"$tmp/logs/access.log"
logrotate --force --state "$tmp/state" "$tmp/rules"
echo "after rotation" >&3
exec 3>&-

fail() { echo "$1"; ls -la "$tmp/logs"; exit 1; }
[ "$(cat "$log.1")" = "before rotation" ] || fail "the rotated copy does not hold the earlier line"
[ "$(cat "$log")" = "after rotation" ] || fail "the live file does not hold exactly the later line"
[ "$(tr -d '\0' <"$log" | wc -c)" = "$(wc -c <"$log")" ] || fail "the live file has zero bytes in it"
[ "$(cat "$tmp/logs/access.log.1")" = "access line" ] || fail "the access log was not renamed"
[ ! -e "$tmp/logs/access.log" ] || fail "the access log was copied, not renamed"
[ "$(cat "$tmp/hup" 2>/dev/null)" = sent ] || fail "no SIGHUP after renaming the access log"
[ ! -e "$tmp/logs/access.log.1.1" ] && [ ! -e "$tmp/logs/access.log.1.gz" ] || fail "a rotated file was rotated again"
echo "ok: copied, truncated, and appended to from the start; the access log renamed, then SIGHUP"
