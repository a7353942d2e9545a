#!/usr/bin/env bash
# Builds the Debian packages tessaly and tessaly-db from the build folder
# given, checks them with dpkg-deb, installs both with dpkg into a scratch
# root (twice: the second install must leave the edited configuration
# alone), and checks the installed units with systemd-analyze verify and the
# installed logrotate rule with logrotate -d, against the users the
# packages create. Then it runs the installed units' commands by hand, as
# their users, in a private network namespace: the database's (on the
# host's PostgreSQL programs, which the scratch root lacks), then the
# service's with the installed configuration, which must serve a captcha
# and judge an answer. Exit 77 (skipped) when a tool is missing or this
# does not run as root.
#   tests/package/deb_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
for tool in cpack dpkg-deb dpkg systemd-analyze systemd-sysusers logrotate unshare setpriv curl ip; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg --root needs root"; exit 77; }
compgen -G '/usr/lib/postgresql/*/bin/postgres' >/dev/null ||
  { echo "skipped: no PostgreSQL under /usr/lib/postgresql (Debian's postgresql)"; exit 77; }
tmp=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/tessaly_*.deb)
dbdeb=$(ls "$tmp"/out/tessaly-db_*.deb)

# check_deb DEB "FIELD..." "SCRIPT..." PATH...: its control fields (extended
# regular expressions), maintainer scripts and files.
check_deb() {
  local deb=$1 fields=$2 scripts=$3 info contents field script path
  shift 3
  echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"
  info=$(dpkg-deb --info "$deb")
  while IFS= read -r field; do
    grep -Eq "^ $field" <<<"$info" || fail "dpkg-deb --info has no '$field'"$'\n'"$info"
  done <<<"$fields"
  for script in $scripts; do
    grep -Eq " $script( |\$)" <<<"$info" || fail "$(basename "$deb") has no $script"
  done
  contents=$(dpkg-deb --contents "$deb" | awk '{ print $NF }' | sed 's#^\./#/#')
  for path in "$@"; do
    grep -qx "$path" <<<"$contents" || fail "$(basename "$deb") lacks $path"$'\n'"$contents"
  done
  echo "installed files: $(grep -vc '/$' <<<"$contents")"
}
check_deb "$deb" $'Package: tessaly\nDepends: .*uuid-runtime\nRecommends: .*tessaly-db.*logrotate' \
  "postinst postrm conffiles" \
  /usr/bin/tessaly /usr/bin/tessaly-check /usr/bin/tessaly-imagegen /usr/bin/tessaly-sites \
  /usr/lib/systemd/system/tessaly.service /usr/lib/systemd/system/tessaly@.service \
  /usr/lib/sysusers.d/tessaly.conf /usr/lib/tmpfiles.d/tessaly.conf \
  /etc/tessaly/mongodbConfig.json /etc/tessaly/serverConfig.json /etc/logrotate.d/tessaly \
  /usr/share/tessaly/widget-fallback.js
check_deb "$dbdeb" $'Package: tessaly-db\nDepends: .*postgresql \\(>= 13\\)' "postinst prerm postrm" \
  /usr/lib/tessaly/ferretdb-postgresql /usr/lib/systemd/system/tessaly-db.service \
  /usr/lib/sysusers.d/tessaly-db.conf
# The single unit and every instance of the template wait for the bundled
# database when it is installed, else they start before it answers.
for unit in tessaly.service tessaly@.service; do
  text=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/lib/systemd/system/$unit")
  grep -qx 'Wants=tessaly-db.service' <<<"$text" && grep -qx 'After=tessaly-db.service' <<<"$text" ||
    fail "$unit does not start after tessaly-db.service"
done

# A scratch root holding just enough for dpkg, with the host's shell tools
# used by the scripts (run without chroot, told the root in DPKG_ROOT).
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/etc"
touch "$root/var/lib/dpkg/status"
install_deb() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null \
    -i "$deb" "$dbdeb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
}
install_deb
grep -q '^tessaly:' "$root/etc/passwd" || fail "no user tessaly in the root's /etc/passwd"
grep -q '^tessaly-db:' "$root/etc/passwd" || fail "no user tessaly-db in the root's /etc/passwd"
[ -L "$root/etc/systemd/system/multi-user.target.wants/tessaly-db.service" ] ||
  fail "the install did not enable tessaly-db.service"
[ "$(stat -c %U "$root/srv/tessaly/logs" 2>/dev/null)" != root ] || fail "logs/ belongs to root"
[ "$(stat -c %a "$root/srv/tessaly/logs")" = 750 ] || fail "logs/ is not 0750"
cmp -s "$root/etc/tessaly/serverConfig.json" "$root/srv/tessaly/serverConfig.json" ||
  fail "the first install did not copy serverConfig.json into the working folder"
[ "$(stat -c %a "$root/srv/tessaly/mongodbConfig.json")" = 640 ] || fail "mongodbConfig.json is not 0640"
# An upgrade (the same version again) keeps what the administrator wrote.
echo '{"serverPort":"9000"}' >"$root/srv/tessaly/serverConfig.json"
install_deb
[ "$(cat "$root/srv/tessaly/serverConfig.json")" = '{"serverPort":"9000"}' ] ||
  fail "a second install replaced the working folder's configuration"

# The root's files seen in place, in a mount namespace: the packages'
# programs in /usr/bin and /usr/lib beside the host's (so the units' paths
# must be where the packages put their files), the root's users in place
# of the host's (so the units and the rule must name the users the
# packages made), its /srv and /var/lib.
cat >"$tmp/mounts.sh" <<INNER
mount -t overlay overlay -o lowerdir="$root/usr/bin":/usr/bin /usr/bin
mount -t overlay overlay -o lowerdir="$root/usr/lib":/usr/lib /usr/lib
mount --bind "$root/etc/passwd" /etc/passwd
mount --bind "$root/etc/group" /etc/group
mkdir -p /srv "$root/var/lib" && mount --bind "$root/srv" /srv
mount --bind "$root/var/lib" /var/lib
INNER
cat >"$tmp/check.sh" <<INNER
set -e
. "$tmp/mounts.sh"
echo "== verify"
systemd-analyze verify "$root/usr/lib/systemd/system/tessaly.service" \
  "$root/usr/lib/systemd/system/tessaly-db.service" 2>&1
systemd-analyze verify "$root/usr/lib/systemd/system/tessaly@a.service" 2>&1
echo "== logrotate"
logrotate -d --state "$tmp/state" "$root/etc/logrotate.d/tessaly" 2>&1
INNER
status=0
out=$(unshare --mount bash "$tmp/check.sh" 2>&1) || status=$?
verify=$(sed -n '/^== verify$/,/^== logrotate$/p' <<<"$out" | sed '1d;$d')
[ $status -eq 0 ] && [ -z "$verify" ] || fail "systemd-analyze verify or logrotate -d (status $status): $out"
if grep -qi 'error' <<<"$out"; then fail "logrotate -d: $out"; fi

# The installed units' commands, run by hand as systemd would run them:
# as the unit's User= and Group=, in its WorkingDirectory= with its UMask=,
# the state folder made as StateDirectory= makes it; each service started
# only once the one before it is up, as the units' ordering does. A private
# network namespace keeps ports 27017 and 8080 of the host out of it. The
# service works in the installed folder with the installed configuration
# (back from the upgrade check above) and pictures made by the installed
# tessaly-imagegen.
cp -p "$root/etc/tessaly/serverConfig.json" "$root/srv/tessaly/serverConfig.json"
chmod 0640 "$root/srv/tessaly/serverConfig.json"
chown "0:$(awk -F: '$1 == "tessaly" { print $3 }' "$root/etc/group")" "$root/srv/tessaly/serverConfig.json"
cat >"$tmp/run.sh" <<'INNER'
set -euo pipefail
. "$tmp/mounts.sh"
ip link set lo up
fail() { echo "FAIL: $*"; exit 1; }
units=/usr/lib/systemd/system
# unit_value UNIT KEY: the value of KEY= in the installed unit file.
unit_value() { sed -n "s/^$2=//p" "$units/$1"; }
# as UNIT COMMAND...: runs COMMAND as the unit's user, in its folder (/
# without one), with its umask and systemd's plain environment.
as() {
  local unit=$1 folder
  shift
  folder=$(unit_value "$unit" WorkingDirectory)
  cd "${folder:-/}"
  umask "$(unit_value "$unit" UMask)"
  exec setpriv --reuid="$(unit_value "$unit" User)" --regid="$(unit_value "$unit" Group)" \
    --init-groups --inh-caps=-all -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin \
    ${MAINPID:+MAINPID=$MAINPID} "$@"
}
# command_of UNIT KEY: the command line, split as systemd splits it ($$ is $).
command_of() {
  local line
  line=$(unit_value "$1" "$2")
  line=${line//\$\$/\$}
  eval "command=($line)"
}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait' EXIT

db=tessaly-db.service
install -d -o "$(unit_value $db User)" -g "$(unit_value $db Group)" \
  -m "$(unit_value $db StateDirectoryMode)" "/var/lib/$(unit_value $db StateDirectory)"
command_of $db ExecStart
(as $db "${command[@]}") >"$tmp/db.log" 2>&1 &
MAINPID=$!
pids+=("$MAINPID")
command_of $db ExecStartPost
(as $db "${command[@]}") &
post=$!
pids+=("$post")
began=$SECONDS
wait -n "$post" "$MAINPID" && kill -0 "$MAINPID" 2>/dev/null ||
  fail "tessaly-db did not come up: $(cat "$tmp/db.log")"
echo "tessaly-db answers after $((SECONDS - began)) s"
unset MAINPID

svc=tessaly.service
work=$(unit_value $svc WorkingDirectory)
tessaly-imagegen "$work/images" --demo >/dev/null
command_of $svc ExecStartPre
(as $svc "${command[@]}") >"$tmp/check.log" 2>&1 || fail "ExecStartPre: $(cat "$tmp/check.log")"
command_of $svc ExecStart
(as $svc "${command[@]}") >"$tmp/service.log" 2>&1 &
service=$!
pids+=("$service")
port=$(sed -n 's/.*"serverPort": *"\([0-9]*\)".*/\1/p' "$work/serverConfig.json")
up=
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && up=1 && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
[ -n "$up" ] || fail "the service did not open port $port: $(cat "$tmp/service.log")"
url=http://127.0.0.1:$port
captcha=$(curl -sS -f "$url/captcha") || fail "GET /captcha"
id=$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<<"$captcha")
[ -n "$id" ] || fail "GET /captcha: $captcha"
picture=$(sed -n 's/.*"imgs":\["\([^"]*\)".*/\1/p' <<<"$captcha")
type=$(curl -sS -f -o /dev/null -w '%{content_type}' "$url/image/$picture") || fail "GET /image/$picture"
[ "$type" = image/jpeg ] || fail "GET /image/$picture: $type"
verdict=$(curl -sS -f -H 'Content-Type: text/plain' \
  -d "{\"captchaid\":\"$id\",\"selection\":[1,0,0,0,0,0,0,0,0]}" "$url/answer") || fail "POST /answer"
[ "$verdict" = false ] || fail "POST /answer: $verdict"
echo "the installed service served captcha $id and judged an answer: $verdict"
INNER
began=$SECONDS
status=0
tmp=$tmp unshare --mount --net bash "$tmp/run.sh" >"$tmp/run.log" 2>&1 || status=$?
[ $status -eq 0 ] || fail "the installed units' commands (status $status): $(cat "$tmp/run.log")"
cat "$tmp/run.log"
echo "installed units run in $((SECONDS - began)) s"

# Purged, the packages take their enablement and mask along and leave the
# data: the captchas and keys in /var/lib/tessaly-db, the working folder.
dpkg --root="$root" --force-script-chrootless --log=/dev/null -P tessaly tessaly-db >"$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; fail "dpkg -P"; }
for link in multi-user.target.wants/tessaly-db.service tessaly-db.service; do
  [ ! -L "$root/etc/systemd/system/$link" ] || fail "the purge left /etc/systemd/system/$link"
done
[ -f "$root/var/lib/tessaly-db/postgresql/PG_VERSION" ] || fail "the purge took /var/lib/tessaly-db"
[ -f "$root/srv/tessaly/mongodbConfig.json" ] || fail "the purge took /srv/tessaly"
echo "ok: packages built, listed, installed twice into a scratch root; units and rule verify;" \
  "the installed database and service serve a captcha; purged, they leave the data"
