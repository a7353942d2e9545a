#!/usr/bin/env bash
# Makes the catalogue tool's Python environment (.venv-catalogue at the
# top of the tree) from requirements.txt, again only when the pins change;
# links the command into .deps/bin and fetches its test's photos once.
#   tools/catalogue/setup.sh [--share-with VENV]
# --share-with takes the packages of another environment made from the same
# pins (the models environment .venv-bots, whose PyTorch alone is several
# GiB) and installs only what it lacks.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
venv="$root/.venv-catalogue"
share=""
while [ $# -gt 0 ]; do
  case "$1" in
    --share-with) share="$(cd "$2" && pwd -P)"; shift 2 ;;
    *) echo "usage: $0 [--share-with VENV]" >&2; exit 2 ;;
  esac
done
stamp="$venv/requirements.txt"
want="$(cat "$here/requirements.txt"; echo "share: $share")"
if ! [ -x "$venv/bin/python" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  echo "setup: installing the catalogue tool's Python packages into .venv-catalogue"
  python3 -m venv "$venv"
  site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
  rm -f "$site/tessaly-shared.pth"
  if [ -n "$share" ]; then
    shared="$("$share/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
    # A path file puts the other environment's packages on this one's path;
    # pip then counts them as installed.
    echo "$shared" > "$site/tessaly-shared.pth"
  fi
  "$venv/bin/pip" install -q --disable-pip-version-check -r "$here/requirements.txt"
  echo "$want" > "$stamp"
fi

# The command, where the tree's other built tools are.
mkdir -p "$root/.deps/bin"
ln -sf "$here/tessaly-catalogue" "$root/.deps/bin/tessaly-catalogue"

# Real photos for the tool's test (tests/catalogue), from two Debian
# packages that ship some (unpacked, not installed): scikit-image's sample
# pictures and MATE's nature backgrounds.
photos="$root/.deps/catalogue-photos"
if [ ! -f "$photos/.complete" ] && command -v apt-get >/dev/null; then
  echo "setup: fetching the catalogue test's photos"
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  if ! (cd "$work" && apt-get download -qq python3-skimage mate-backgrounds 2>/dev/null); then
    echo "setup: the photos could not be fetched (apt-get download; apt-get update first?):" \
         "the catalogue test will be skipped" >&2
    exit 0
  fi
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/files"; done
  mkdir -p "$photos"
  for name in astronaut.png coffee.png chelsea.png motorcycle_left.png camera.png rocket.jpg; do
    cp "$work/files/usr/lib/python3/dist-packages/skimage/data/$name" "$photos/"
  done
  for name in Aqua Blinds Dune FreshFlower Garden GreenMeadow LadyBird RainDrops Storm TwoWings \
              Wood YellowFlower; do
    cp "$work/files/usr/share/backgrounds/mate/nature/$name.jpg" "$photos/"
  done
  touch "$photos/.complete"
fi
