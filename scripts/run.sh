#!/usr/bin/env bash
# Sets up and runs the service in the foreground from the folder run/, with
# the example configuration copied there on first use. Starts the bundled
# database server when nothing answers at a loopback database address,
# makes a demo image folder when the configured one is missing, and serves
# the demo page. Ctrl-C stops everything. The exit status is the service's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

mkdir -p run
for f in mongodbConfig.json serverConfig.json; do
  [ -f "run/$f" ] || cp "examples/$f" "run/$f"
done
cd run

# The first string value of key $1 in file $2 (the files are small and flat).
setting() { sed -n 's/.*"'"$1"'"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$2" | head -n 1; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/scripts/ferretdb.sh" stop "$root/run/ferretdb.pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The database: the first host of the connection string.
ip=$(setting ip mongodbConfig.json)
hostport=${ip##*@}; hostport=${hostport%%/*}; hostport=${hostport%%,*}; hostport=${hostport%%\?*}
host=${hostport%:*}; port=${hostport##*:}
[ "$host" = "$hostport" ] && port=27017
[ -n "$host" ] || host=localhost
if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
  case "$host" in
    localhost|127.*|::1|\[::1\])
      echo "run: nothing answers at $host:$port; starting the bundled database (data in run/db)"
      "$root/scripts/ferretdb.sh" start "$port" "$root/run/db" "$root/run/ferretdb.pid" "$root/run/ferretdb.log"
      ;;
    *) echo "run: warning: nothing answers at $host:$port yet" >&2 ;;
  esac
fi

# The images: a demo folder when the configured one does not exist.
imgs=$(setting imgsFolder serverConfig.json)
if [ -n "$imgs" ] && [ ! -e "$imgs" ]; then
  echo "run: making a demo image folder in run/$imgs"
  "$root/build/tessaly-imagegen" "$imgs" --demo
fi

# The demo page, on the next port up.
svc_port=$(setting serverPort serverConfig.json)
page_port=$(( ${svc_port:-8080} + 1 ))
python3 -m http.server --bind 127.0.0.1 "$page_port" --directory "$root/web" >/dev/null 2>&1 &
pids+=($!)
echo "run: demo page at http://127.0.0.1:$page_port/?api=http://127.0.0.1:${svc_port:-8080}"

# The service's exit status is the script's (the cleanup keeps it): a
# service that cannot start, say on a port already taken, is a failure.
status=0
"$root/build/tessaly" || status=$?
exit "$status"
