#!/usr/bin/env bash
# Installs what the service and its tests need on Debian 12, builds the
# bundled database's supervisor and (unless --deps-only) the service itself;
# with --catalogue also the catalogue tool's Python environment and its
# test's photos (tools/catalogue/setup.sh: PyTorch and its models' clients,
# several GiB, shared with the models environment .venv-bots when there is one).
# Safe to run again: every step is skipped when its result is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

deps_only=0
catalogue=0
for arg in "$@"; do
  case "$arg" in
    --deps-only) deps_only=1 ;;
    --catalogue) catalogue=1 ;;
    *) echo "usage: $0 [--deps-only] [--catalogue]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev libmongoc-dev libjpeg62-turbo-dev libspng-dev rapidjson-dev libxxhash-dev libssl-dev
  libespeak-ng-dev
  uuid-runtime libgtest-dev prometheus-cpp-dev prometheus logrotate clang-format clang
  systemd dpkg-dev file nginx
  postgresql
  chromium python3 python3-venv php-cli composer
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (with npm inside): only the commands matter.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # Debian's PostgreSQL would also make and start a cluster of its own on
  # port 5432, which nothing here uses; on a machine without PostgreSQL yet
  # it is told not to. An installation already there is left as it is.
  if [[ " ${missing[*]} " == *" postgresql "* ]] && [ ! -e /etc/postgresql-common/createcluster.conf ]; then
    "${sudo_cmd[@]}" mkdir -p /etc/postgresql-common/createcluster.d
    echo "create_main_cluster = false" |
      "${sudo_cmd[@]}" tee /etc/postgresql-common/createcluster.d/tessaly.conf >/dev/null
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A Go of at least 1.24 for the database's supervisor. The one on the PATH
# when it is new enough; otherwise one that can fetch the release named in
# $go_release from the Go module proxy (Go 1.21 and later do, checking it
# against the checksum database): an older go on the PATH, or Debian's
# golang-1.23-go from bookworm-backports, whose source is added when apt
# knows no such package (Debian 12 itself ships Go 1.19, which cannot).
# Sets go_cmd to the go command and go_env to the environment it needs.
go_release=go1.24.13
go_env=(env)
# True when go command $1 is at least version $2.
go_at_least() {
  local v
  v=$("$1" env GOVERSION 2>/dev/null) || return 1
  [ "$(printf '%s\n%s\n' "$2" "${v#go}" | sort -V | head -n 1)" = "$2" ]
}
find_go() {
  go_cmd=$(command -v go || true)
  if [ -n "$go_cmd" ] && go_at_least "$go_cmd" 1.24; then return; fi
  go_env=(env "GOTOOLCHAIN=$go_release")
  if [ -n "$go_cmd" ] && go_at_least "$go_cmd" 1.21; then return; fi
  go_cmd=/usr/lib/go-1.23/bin/go
  if [ ! -x "$go_cmd" ]; then
    local sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    if ! apt-cache show golang-1.23-go >/dev/null 2>&1; then
      echo "setup: adding Debian's bookworm-backports for golang-1.23-go"
      echo "deb http://deb.debian.org/debian bookworm-backports main" |
        "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
      "${sudo_cmd[@]}" apt-get update -qq
    fi
    echo "setup: installing golang-1.23-go, which fetches $go_release"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
      -t bookworm-backports golang-1.23-go
  fi
  go_at_least "$go_cmd" 1.21 || { echo "setup: no Go 1.21 or newer to fetch $go_release with" >&2; exit 1; }
}

# The bundled database: Debian's PostgreSQL behind a MongoDB wire-protocol
# server, supervised by one program built from our own small Go module so
# that a second run only checks its stamp.
ferret="$root/.deps/bin/ferretdb-postgresql"
stamp="$root/.deps/bin/ferretdb-postgresql.stamp"
want=$(cat tools/ferretdb/go.mod tools/ferretdb/go.sum tools/ferretdb/*.go | sha256sum | cut -d' ' -f1)
if [ ! -x "$ferret" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  find_go
  echo "setup: building the database server"
  mkdir -p "$root/.deps/bin"
  (cd tools/ferretdb && "${go_env[@]}" "$go_cmd" build -trimpath -o "$ferret" .)
  echo "$want" > "$stamp"
fi

# The browser tests' driver library and accessibility checker, as locked.
if ! (cd tests/browser && npm ls --omit=dev >/dev/null 2>&1); then
  echo "setup: installing the browser test driver"
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

# The API document's checkers, in a virtual environment of the tree's own
# (Debian's Python takes no packages from pip), reinstalled when the pins change.
if ! cmp -s tests/api/requirements.txt .venv/requirements.txt; then
  echo "setup: installing the API document's checkers"
  python3 -m venv .venv
  .venv/bin/pip install -q --disable-pip-version-check -r tests/api/requirements.txt
  cp tests/api/requirements.txt .venv/requirements.txt
fi
# Python's imagehash for the perturbation test, in the same environment.
if ! cmp -s tests/perturb/requirements.txt .venv/perturb-requirements.txt; then
  echo "setup: installing imagehash for the perturbation test"
  python3 -m venv .venv
  .venv/bin/pip install -q --disable-pip-version-check -r tests/perturb/requirements.txt
  cp tests/perturb/requirements.txt .venv/perturb-requirements.txt
fi

if [ $catalogue -eq 1 ]; then
  share=()
  [ -x .venv-bots/bin/python ] && share=(--share-with .venv-bots)
  tools/catalogue/setup.sh "${share[@]}"
fi

if [ $deps_only -eq 0 ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSALY_TESTS=OFF >/dev/null
  cmake --build build --target tessaly tessaly-check tessaly-imagegen tessaly-perturb
fi
