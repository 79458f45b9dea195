#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
extra=()
if [[ "${1:-}" == "--sanitize" ]]; then
  build_dir=build-asan
  extra+=(-DVLR_SANITIZE=ON)
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/tests/ubsan.supp}"
fi
if [[ -n "${CI:-}" ]]; then
  extra+=(-DVLR_WERROR=ON)
fi

bash scripts/install-deps.sh
bash scripts/prepare-web.sh

# The test build lets WebKitWebDriver drive the window (browser automation tests).
cmake -S . -B "$build_dir" -G Ninja -DVLR_WEBDRIVER=ON "${extra[@]}"
cmake --build "$build_dir"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"
