#!/usr/bin/env bash
# Builds the wheel, installs it with NumPy 2 on Python 3.13 and runs the demo.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
ensure_system_packages
log "building the wheel"
wheel="$(build_wheel)"
venv="$WORK/venv-demo"
make_venv "$venv" "$(flavour_python np2)" "$(flavour_numpy np2)"
"$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
log "demo"
cd "$WORK" && "$venv/bin/python" "$ROOT/examples/demo.py"
