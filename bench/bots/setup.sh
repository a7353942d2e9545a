#!/usr/bin/env bash
# Makes the model bots' Python environment, .venv-bots at the top of the
# tree, from every bench/bots/requirements*.txt (pinned versions); quick
# when it holds every pinned version already.
#   bench/bots/setup.sh [VENV_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
venv=${1:-$root/.venv-bots}
requirements=("$root"/bench/bots/requirements*.txt)

# Done when the venv holds every pinned version already.
if [ -x "$venv/bin/python" ] && "$venv/bin/python" - "${requirements[@]}" <<'PY'
import sys
from importlib.metadata import version, PackageNotFoundError
ok = True
for path in sys.argv[1:]:
    for line in open(path):
        line = line.split("#")[0].strip()
        if not line:
            continue
        name, pinned = line.split("==")
        try:
            ok &= version(name) == pinned
        except PackageNotFoundError:
            ok = False
sys.exit(0 if ok else 1)
PY
then
  exit 0
fi
command -v python3 >/dev/null || { echo "bench/bots/setup.sh: python3 is missing" >&2; exit 1; }
if [ ! -x "$venv/bin/python" ]; then
  python3 -m venv "$venv" 2>/dev/null || {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -qq python3-venv >/dev/null
    python3 -m venv "$venv"
  }
fi
echo "bench/bots/setup.sh: installing the bots' packages in $venv (a few minutes the first time)" >&2
args=()
for f in "${requirements[@]}"; do args+=(-r "$f"); done
"$venv/bin/pip" install -q --disable-pip-version-check "${args[@]}"
