#!/usr/bin/env bash
# The benchmark: builds the wheel and the memory-roof reader, installs the
# peers (OpenCV, scikit-image, xarray) and matplotlib in an environment of its
# own, never in the test environments, and runs.
#   bench/run.sh [--quick] [--cases 0,3,...]
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
cd "$ROOT"
ensure_system_packages
# A build directory and wheel directory of its own, so that a test run going
# on at the same time does not rebuild or delete the wheel under it.
wheel="$(build_wheel "$WORK/dist-bench" build/wheel-bench)"
venv="$WORK/venv-bench"
make_venv "$venv" "$(flavour_python np2)" "$(flavour_numpy np2)" "opencv-python-headless" \
  "scikit-image" "xarray" "matplotlib"
"$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
# -mavx2: the roof is read in 256-bit loads, whatever the compiler would pick.
g++ -O2 -mavx2 -std=c++20 -pthread "$ROOT/bench/memory_roof.cpp" -o "$WORK/memory_roof"
cd "$WORK" && "$venv/bin/python" "$ROOT/bench/benchmark.py" --roof "$WORK/memory_roof" \
  --out "$ROOT/bench/out" "$@"
