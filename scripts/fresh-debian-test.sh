#!/usr/bin/env bash
# Checks that a fresh Debian 12 needs nothing but this tree: makes a Debian 12
# root with debootstrap, clones the tree's committed state into it and runs
# the Quick start's two commands there under
# chroot (no systemd): scripts/run.sh until the service serves a captcha,
# then scripts/test.sh. Needs root; installs debootstrap when it is missing.
#   scripts/fresh-debian-test.sh [--run-only] [--keep] [DIR]
#       DIR (default: a new folder under /var/tmp) holds the Debian root;
#       --run-only skips scripts/test.sh; --keep leaves DIR in place.
# Limits: RUN_LIMIT (seconds for set-up and the first answer, default 3600),
# TEST_LIMIT (seconds for scripts/test.sh, default 7200); CPUS (say 0-5)
# keeps everything in the root on those processors, so that the builds' and
# tests' parallelism (nproc) stays within them on a shared machine. The exit status is
# the first failing step's; each step's time is printed.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
run_limit=${RUN_LIMIT:-3600}
test_limit=${TEST_LIMIT:-7200}

run_only=0 keep=0 dir=
for arg in "$@"; do
  case "$arg" in
    --run-only) run_only=1 ;;
    --keep) keep=1 ;;
    -*) echo "usage: $0 [--run-only] [--keep] [DIR]" >&2; exit 2 ;;
    *) dir=$arg ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian: run as root (debootstrap and chroot need it)" >&2; exit 2; }
[ -n "$dir" ] || dir=$(mktemp -d /var/tmp/tessaly-debian12.XXXXXX)
mkdir -p "$dir"
# The root's own mode, as a real one has: mktemp makes 0700, which keeps
# PostgreSQL's user out of every path inside.
chmod 0755 "$dir"
dir=$(cd "$dir" && pwd)

mounted=()
cleanup() {
  local i
  # Whatever run.sh or test.sh left running inside the root goes first, so
  # that the file systems can be unmounted.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$dir" ] && kill -TERM "${p#/proc/}" 2>/dev/null || true
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ $keep -eq 0 ]; then rm -rf --one-file-system "$dir"; else echo "fresh-debian: the root stays in $dir"; fi
}
trap cleanup EXIT

step_start=$SECONDS
step() { echo "fresh-debian: $1 ($((SECONDS - step_start)) s so far)"; }

command -v debootstrap >/dev/null || {
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}
if [ ! -x "$dir/usr/bin/apt-get" ]; then
  step "making a Debian 12 root in $dir"
  debootstrap --variant=minbase --include=ca-certificates bookworm "$dir" "$mirror" >"$dir.debootstrap.log" 2>&1 ||
    { tail -n 20 "$dir.debootstrap.log" >&2; exit 1; }
fi
# A Debian 12 installation's usual sources.
cat >"$dir/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
EOF
# Certificate authorities this machine adds to the system's (a proxy that
# inspects TLS, for instance) are the root's too.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/"
  chroot "$dir" update-ca-certificates >/dev/null
fi
cp /etc/resolv.conf "$dir/etc/resolv.conf"

# The root a mount point of its own, as a machine's is: unshare, which the
# package test runs, changes the propagation of "/".
mount --bind "$dir" "$dir"
mounted+=("$dir")
for m in proc sys dev dev/pts; do
  mkdir -p "$dir/$m"
  mount --bind "/$m" "$dir/$m"
  mounted+=("$dir/$m")
done
mount -t tmpfs tmpfs "$dir/dev/shm"
mounted+=("$dir/dev/shm")

# A clone of the tree's committed state, as an operator's would be; on a
# second run brought up to date in place, so that its builds (which git
# ignores) stay.
step "cloning the tree's $(git -C "$src" rev-parse --short HEAD) to /tessaly"
if [ -d "$dir/tessaly/.git" ]; then
  git -C "$dir/tessaly" fetch -q "$src" HEAD
  git -C "$dir/tessaly" reset -q --hard FETCH_HEAD
else
  rm -rf "$dir/tessaly"
  git clone -q "$src" "$dir/tessaly"
fi

# Only what a root shell on a fresh machine has, and the host's bundle of
# certificates for the clients that do not read the system's own.
pin=()
[ -z "${CPUS:-}" ] || pin=(taskset -c "$CPUS")
in_root() {
  "${pin[@]}" chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
    PIP_CERT=/etc/ssl/certs/ca-certificates.crt \
    /bin/bash -c "cd /tessaly && $1"
}

step "scripts/run.sh (limit $run_limit s)"
log=$dir.run.log
in_root "exec scripts/run.sh" >"$log" 2>&1 &
run_pid=$!
limit=$((SECONDS + run_limit))
# The service logs its port on the line after "port: "; it listens a moment
# later. The root shares this machine's loopback, so asking from here will do.
port= reply=
while :; do
  [ -n "$port" ] || port=$(awk '/ port: *$/ { getline; print $NF; exit }' "$log")
  if [ -n "$port" ]; then
    reply=$(python3 -c 'import sys, urllib.request as u
print(u.urlopen("http://127.0.0.1:%s/captcha" % sys.argv[1], timeout=10).read().decode())' "$port" 2>/dev/null || true)
    [[ "$reply" != *'"question"'* ]] || break
  fi
  kill -0 "$run_pid" 2>/dev/null || { tail -n 30 "$log" >&2; echo "fresh-debian: run.sh ended before serving" >&2; exit 1; }
  ((SECONDS < limit)) || { tail -n 30 "$log" >&2; echo "fresh-debian: no captcha from run.sh after $run_limit s" >&2; exit 1; }
  sleep 2
done
# The service is stopped as systemd would (a job started in the background
# ignores SIGINT); run.sh then stops the database and ends.
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/exe" 2>/dev/null)" != "$dir/tessaly/build/tessaly" ] || kill -TERM "${p#/proc/}" 2>/dev/null || true
done
wait "$run_pid" || true
step "run.sh served a captcha on port $port"

[ $run_only -eq 0 ] || exit 0
step "scripts/test.sh (limit $test_limit s)"
if ! timeout "$test_limit" "${pin[@]}" chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt PIP_CERT=/etc/ssl/certs/ca-certificates.crt \
  /bin/bash -c "cd /tessaly && scripts/test.sh" >"$dir.test.log" 2>&1; then
  tail -n 40 "$dir.test.log" >&2
  step "scripts/test.sh failed; its output is in $dir.test.log"
  exit 1
fi
step "scripts/test.sh passed"
