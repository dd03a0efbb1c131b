#!/usr/bin/env bash
# Builds everything and runs every test: the C++ tests (plain, the engine's
# with the baseline kernels only, with AddressSanitizer +
# UndefinedBehaviorSanitizer, with ThreadSanitizer), the
# one cp312-abi3 wheel, repaired by auditwheel, and its checks (its manylinux
# tag, abi3audit, the exports), the pytest suite on that same wheel
# in every test environment (TEST_ENVIRONMENTS in common.sh), and the module
# built with the sanitizers: the whole suite under AddressSanitizer +
# UndefinedBehaviorSanitizer in every environment, the threaded tests under
# ThreadSanitizer.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ROOT"
ensure_system_packages

# Test binaries in parallel: each is a process of its own.
ctest_all() { ctest --test-dir "$1" --output-on-failure -j 4 "${@:2}"; }

run_cpp_tests() {
  local name="$1"
  shift
  local dir="$WORK/build-cpp-$name"
  log "C++ tests ($name)"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DMORVANEL_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir"
  ctest_all "$dir"
}

# The C++ tests and the module under a sanitizer, from one build: the
# engine, its kernels above all, is compiled once for both.
sanitized_build() {
  local dir="$1" sanitizers="$2"
  cmake -S "$ROOT" -B "$dir" -G Ninja -DMORVANEL_BUILD_TESTS=ON -DMORVANEL_BUILD_MODULE=ON \
    -DMORVANEL_SANITIZE="$sanitizers" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$PY312" >/dev/null
  cmake --build "$dir"
}

run_cpp_tests plain -DCMAKE_BUILD_TYPE=Release
# The AVX2 kernels are picked wherever they can run, so the portable ones
# get a build of their own: the engine's tests only.
log "C++ engine tests (the portable kernels only)"
cmake -S "$ROOT" -B "$WORK/build-cpp-baseline" -G Ninja -DMORVANEL_BUILD_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release -DMORVANEL_SIMD_CLONES=OFF >/dev/null
cmake --build "$WORK/build-cpp-baseline" --target test_engine test_reducer test_batch_kernels
ctest_all "$WORK/build-cpp-baseline" -R '^test_(engine|reducer|batch_kernels)$'
log "C++ tests and module with AddressSanitizer + UndefinedBehaviorSanitizer"
sanitized_build "$WORK/build-asan-ubsan" address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest_all "$WORK/build-asan-ubsan"
log "C++ tests and module with ThreadSanitizer"
sanitized_build "$WORK/build-tsan" thread
TSAN_OPTIONS=halt_on_error=1 ctest_all "$WORK/build-tsan"

log "wheel"
wheel="$(build_wheel)"
echo "$wheel"
# The tag the README names. A symbol from a newer glibc raises the floor
# (auditwheel show names the versions), and a package index would take the
# wheel only for newer systems: say so in the README, or keep the symbol out.
expected_tag="manylinux_2_34_$(uname -m)"
wheel_tag="$(basename "$wheel" .whl | cut -d- -f5)"
audited_tag="$("$WORK/venv-build/bin/auditwheel" show "$wheel" | tr -s ' \n' ' ' |
  sed -n 's/.* consistent with the following platform tag: "\([^"]*\)".*/\1/p')"
echo "platform tag: $wheel_tag (auditwheel: $audited_tag)"
if [ "$wheel_tag" != "$audited_tag" ] || [ "$wheel_tag" != "$expected_tag" ]; then
  echo "error: the wheel is tagged '$wheel_tag', auditwheel finds '$audited_tag', the README names '$expected_tag'" >&2
  exit 1
fi
"$WORK/venv-build/bin/abi3audit" --strict "$wheel"
"$ROOT/scripts/check_exports.sh" "$wheel"

for flavour in "${FLAVOURS[@]}"; do
  log "pytest on $("$(flavour_python "$flavour")" --version) with $(flavour_numpy "$flavour")"
  venv="$(test_venv "$flavour")"
  "$venv/bin/python" -m pip install --quiet --force-reinstall --no-deps "$wheel"
  # From outside the source tree, so the installed wheel is what is tested.
  (cd "$WORK" && "$venv/bin/python" -m pytest -q -p no:cacheprovider "$ROOT/tests/python")
done

# The module itself under the sanitizers, with the same test environments. A
# report in any process of a run fails it (see sanitized_pytest).
for flavour in "${FLAVOURS[@]}"; do
  log "whole pytest suite under AddressSanitizer + UndefinedBehaviorSanitizer ($flavour)"
  sanitized_pytest asan "$WORK/build-asan-ubsan" "$(flavour_venv "$flavour")" "$ROOT/tests/python"
done

log "threaded tests under ThreadSanitizer"
# The tests marked tsan: tests/python/conftest.py says which are left out and why.
sanitized_pytest tsan "$WORK/build-tsan" "$(flavour_venv np1)" "$ROOT/tests/python" -m tsan

log "formatting"
make_venv "$WORK/venv-build" "$PY312" "clang-format==18.1.8"
git -C "$ROOT" ls-files '*.cpp' '*.h' | xargs "$WORK/venv-build/bin/clang-format" --dry-run --Werror

log "all tests passed"
