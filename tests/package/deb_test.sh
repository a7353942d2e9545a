#!/usr/bin/env bash
# Builds the Debian package from the build folder given, checks it with
# dpkg-deb, installs it with dpkg into a scratch root (twice: the second
# install must leave the edited configuration alone), and checks the
# installed unit with systemd-analyze verify and the installed logrotate
# rule with logrotate -d, against the user the package creates. Exit 77
# (skipped) when a tool is missing or this does not run as root.
#   tests/package/deb_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
for tool in cpack dpkg-deb dpkg systemd-analyze systemd-sysusers logrotate unshare; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg --root needs root"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/tessaly_*.deb)
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

info=$(dpkg-deb --info "$deb")
for field in "Package: tessaly" "Depends: .*uuid-runtime" "Recommends: logrotate"; do
  grep -Eq "^ $field" <<<"$info" || fail "dpkg-deb --info has no '$field'"$'\n'"$info"
done
for script in postinst postrm conffiles; do
  grep -Eq " $script( |\$)" <<<"$info" || fail "the package has no $script"
done
contents=$(dpkg-deb --contents "$deb" | awk '{ print $NF }' | sed 's#^\./#/#')
want=(/usr/bin/tessaly /usr/bin/tessaly-check /usr/bin/tessaly-imagegen /usr/lib/systemd/system/tessaly.service
      /usr/lib/systemd/system/tessaly@.service
      /usr/lib/sysusers.d/tessaly.conf /usr/lib/tmpfiles.d/tessaly.conf
      /etc/tessaly/mongodbConfig.json /etc/tessaly/serverConfig.json /etc/logrotate.d/tessaly)
for path in "${want[@]}"; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"$'\n'"$contents"
done
echo "installed files: $(grep -vc '/$' <<<"$contents")"

# A scratch root holding just enough for dpkg, with the host's shell tools
# used by the scripts (run without chroot, told the root in DPKG_ROOT).
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$root/etc"
touch "$root/var/lib/dpkg/status"
install_deb() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null \
    -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
}
install_deb
grep -q '^tessaly:' "$root/etc/passwd" || fail "no user tessaly in the root's /etc/passwd"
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

# The installed unit and rule, checked in a mount namespace that sees the
# package's binaries in /usr/bin beside the host's (so the unit's paths
# must be where the package put its files) and the root's users in place
# of the host's (so the rule's su line must name the user the package made).
cat >"$tmp/check.sh" <<INNER
set -e
mount -t overlay overlay -o lowerdir="$root/usr/bin":/usr/bin /usr/bin
mount --bind "$root/etc/passwd" /etc/passwd
mount --bind "$root/etc/group" /etc/group
mkdir -p /srv && mount --bind "$root/srv" /srv
echo "== verify"
systemd-analyze verify "$root/usr/lib/systemd/system/tessaly.service" 2>&1
systemd-analyze verify "$root/usr/lib/systemd/system/tessaly@a.service" 2>&1
echo "== logrotate"
logrotate -d --state "$tmp/state" "$root/etc/logrotate.d/tessaly" 2>&1
INNER
status=0
out=$(unshare --mount bash "$tmp/check.sh" 2>&1) || status=$?
verify=$(sed -n '/^== verify$/,/^== logrotate$/p' <<<"$out" | sed '1d;$d')
[ $status -eq 0 ] && [ -z "$verify" ] || fail "systemd-analyze verify or logrotate -d (status $status): $out"
if grep -qi 'error' <<<"$out"; then fail "logrotate -d: $out"; fi
echo "ok: package built, listed, installed twice into a scratch root; unit and rule verify"
