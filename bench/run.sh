#!/usr/bin/env bash
# The benchmark: builds the wheel and the memory-roof reader, installs the
# peers (scikit-image, xarray, matplotlib) in an environment of its own, runs.
#   bench/run.sh [--quick]
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$ROOT"
ensure_system_packages
wheel="$(build_wheel)"
venv="$WORK/venv-bench"
make_venv "$venv" "$PY313" "numpy>=2,<3" "scikit-image" "xarray" "matplotlib"
"$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
g++ -O3 -march=native -std=c++20 -pthread "$ROOT/bench/memory_roof.cpp" -o "$WORK/memory_roof"
cd "$WORK" && "$venv/bin/python" "$ROOT/bench/benchmark.py" --roof "$WORK/memory_roof" \
  --out "$ROOT/bench/out" "$@"
