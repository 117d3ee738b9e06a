#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench/) and runs every program
# named bench_* in its bin directory, one after the other. Each prints its own
# figures and the ratios against its peer.
set -euo pipefail
cd "$(dirname "$0")/.."
# The HTTP benchmark uses the tests' server, so the tests are configured too;
# only the benchmark programs are built.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DFERRY_BUILD_BENCH=ON -DFERRY_BUILD_TESTS=ON >/dev/null
targets=$(cmake --build build-bench --target help | awk '/^\.\.\. bench_/ {print $2}')
# shellcheck disable=SC2086
cmake --build build-bench -j "$(nproc)" --target $targets
status=0
for b in build-bench/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || { echo "!! $(basename "$b") failed"; status=1; }
done
exit $status
