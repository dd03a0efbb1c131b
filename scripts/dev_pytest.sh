#!/usr/bin/env bash
# Developer loop: build the module with CMake into BUILD_DIR (no wheel) and
# run pytest against it in one of the test environments.
#   scripts/dev_pytest.sh BUILD_DIR [np1|np2] [pytest arguments, default tests/python]
# The environments are the rows of TEST_ENVIRONMENTS in common.sh; np1 is the default.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="$(realpath -m "${1:?usage: dev_pytest.sh BUILD_DIR [np1|np2] [pytest args]}")"
shift
flavour="np1"
if is_flavour "${1:-}"; then
  flavour="$1"
  shift
fi

cmake -S "$ROOT" -B "$build_dir" -G Ninja -DMORVANEL_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$PY312" ${MORVANEL_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" --target morvanel_core

venv="$(test_venv "$flavour")"
cd "$ROOT"
if [ "$#" -eq 0 ]; then set -- tests/python; fi
PYTHONPATH="$build_dir" exec "$venv/bin/python" -m pytest "$@"
