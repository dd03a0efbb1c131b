# Shared by the project's commands. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
WORK="$ROOT/.work"
mkdir -p "$WORK"

log() { printf '\n==> %s\n' "$*"; }

# The interpreter of a CPython minor version (pyenv first, then PATH).
python_for() {
  local version="$1" prefix
  if command -v pyenv >/dev/null 2>&1 && prefix="$(pyenv prefix "$version" 2>/dev/null)"; then
    if [ -x "$prefix/bin/python$version" ]; then
      echo "$prefix/bin/python$version"
      return
    fi
  fi
  if command -v "python$version" >/dev/null 2>&1; then
    command -v "python$version"
    return
  fi
  echo "error: Python $version not found (pyenv install $version)" >&2
  exit 1
}

# make_venv DIR PYTHON PACKAGE...: a virtual environment with the packages.
make_venv() {
  local dir="$1" python="$2"
  shift 2
  if [ ! -x "$dir/bin/python" ]; then
    "$python" -m venv "$dir"
  fi
  "$dir/bin/python" -m pip install --quiet --disable-pip-version-check "$@"
}

# The system packages the build and the C++ tests need (root installs them).
ensure_system_packages() {
  local missing=()
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(libgtest-dev)
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    if [ "$(id -u)" -eq 0 ]; then
      apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    else
      sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
  fi
}

PY312="$(python_for 3.12)"
PY313="$(python_for 3.13)"
TEST_PACKAGES=(-r "$ROOT/tests/requirements.txt")

# build_wheel: the one cp312-abi3 wheel, into $WORK/dist; prints its path.
build_wheel() {
  make_venv "$WORK/venv-build" "$PY312" "build==1.6.1" "abi3audit==0.0.26"
  rm -rf "$WORK/dist"
  "$WORK/venv-build/bin/python" -m build --wheel --outdir "$WORK/dist" "$ROOT" >"$WORK/build-wheel.log" 2>&1 ||
    { cat "$WORK/build-wheel.log"; exit 1; }
  ls "$WORK"/dist/morvanel_core-*-cp312-abi3-*.whl
}
