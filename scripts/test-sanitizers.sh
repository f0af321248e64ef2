#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build directory of its own and runs the unit tests there; the end-to-end
# tests are not registered in such a build (see KIV_SANITIZE in CMakeLists.txt).
# Any report of either sanitizer fails the test that caused it.
#
#   scripts/test-sanitizers.sh [ctest arguments]     (build directory: build-asan)
#
# Installs missing Debian packages first (the sanitizer runtimes come with the
# compiler); safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_WERROR=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
cd build-asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
ctest --output-on-failure -j2 "$@"
