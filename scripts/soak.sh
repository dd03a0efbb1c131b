#!/usr/bin/env bash
# A long soak, apart from the test command: the 16-thread load test for
# SECONDS (default 600) and the argument fuzzing with SCALE times as many
# examples (default 20), freshly random on every run, against a CMake build
# of the module; with "asan", under AddressSanitizer + UndefinedBehaviorSanitizer.
#   scripts/soak.sh [SECONDS] [SCALE] [np1|np2] [asan]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
seconds="${1:-600}"
scale="${2:-20}"
flavour="${3:-np1}"
sanitizer="${4:-}"

venv="$(test_venv "$flavour")"
tests=("$ROOT/tests/python/test_sustained_load.py" "$ROOT/tests/python/test_fuzz_arguments.py")
export MORVANEL_LOAD_SECONDS="$seconds" MORVANEL_FUZZ_SCALE="$scale"

log "soak: load for ${seconds} s, fuzzing x${scale}, $flavour${sanitizer:+, $sanitizer}"
if [ "$sanitizer" = asan ]; then
  build_sanitized_module "$WORK/build-soak-asan-ubsan" address,undefined
  sanitized_pytest asan "$WORK/build-soak-asan-ubsan" "$venv" -s "${tests[@]}"
else
  build="$WORK/build-soak"
  cmake -S "$ROOT" -B "$build" -G Ninja -DMORVANEL_BUILD_MODULE=ON \
    -DPython_EXECUTABLE="$PY312" >/dev/null
  cmake --build "$build" --target morvanel_core
  (cd "$WORK" && PYTHONPATH="$build" "$venv/bin/python" -m pytest -q -s -p no:cacheprovider "${tests[@]}")
fi
log "soak passed"
