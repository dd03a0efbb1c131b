#!/usr/bin/env bash
# The benchmark: builds the wheel and the memory-roof reader, installs the
# peers (scikit-image, xarray, matplotlib) in an environment of its own, runs.
#   bench/run.sh [--quick]
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$ROOT"
ensure_system_packages
# A build directory and wheel directory of its own, so that a test run going
# on at the same time does not rebuild or delete the wheel under it.
make_venv "$WORK/venv-build" "$PY312" "build==1.6.1"
rm -rf "$WORK/dist-bench"
"$WORK/venv-build/bin/python" -m build --wheel --outdir "$WORK/dist-bench" \
  -Cbuild-dir=build/wheel-bench "$ROOT" >"$WORK/build-wheel-bench.log" 2>&1 ||
  { cat "$WORK/build-wheel-bench.log"; exit 1; }
wheel="$(ls "$WORK"/dist-bench/morvanel_core-*-cp312-abi3-*.whl)"
venv="$WORK/venv-bench"
make_venv "$venv" "$PY313" "numpy>=2,<3" "scikit-image" "xarray" "matplotlib"
"$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
g++ -O3 -march=native -std=c++20 -pthread "$ROOT/bench/memory_roof.cpp" -o "$WORK/memory_roof"
cd "$WORK" && "$venv/bin/python" "$ROOT/bench/benchmark.py" --roof "$WORK/memory_roof" \
  --out "$ROOT/bench/out" "$@"
