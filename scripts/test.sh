#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
#   scripts/test.sh                 ordinary build in build/
#   FERRY_SANITIZE=1 scripts/test.sh  AddressSanitizer + UBSan build in build-asan/
#   FERRY_TSAN=1 scripts/test.sh      ThreadSanitizer build in build-tsan/ (thread tests only)
#   FERRY_CLANG=1 scripts/test.sh     the whole tree built with clang in build-clang/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

dir=build
opts=()
ctest_opts=()
if [ "${FERRY_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  opts+=(-DFERRY_SANITIZE=ON)
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
if [ "${FERRY_CLANG:-0}" = 1 ]; then
  dir=build-clang
  export CC=clang CXX=clang++
fi
if [ "${FERRY_TSAN:-0}" = 1 ]; then
  dir=build-tsan
  opts+=(-DFERRY_TSAN=ON)
  ctest_opts+=(-L threads)
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
fi

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "${ctest_opts[@]}"
