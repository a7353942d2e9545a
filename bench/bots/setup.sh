#!/usr/bin/env bash
# Makes the model bots' Python environment, .venv-bots at the top of the
# tree, from every bench/bots/requirements*.txt (pinned versions); run again
# it installs only what is missing or of another version.
#   bench/bots/setup.sh [VENV_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
venv=${1:-$root/.venv-bots}
python=${PYTHON:-python3}
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
args=()
for f in "$root"/bench/bots/requirements*.txt; do args+=(-r "$f"); done
"$venv/bin/pip" install -q "${args[@]}"
echo "bench/bots/setup.sh: $venv ready"
