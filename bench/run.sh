#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench/) and runs every program
# named bench_* in its bin directory, one after the other. Each prints its own
# figures and the ratios against its peer. Arguments go to every program
# (e.g. --benchmark_min_time=0.5).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DFERRY_BUILD_BENCH=ON -DFERRY_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)"
status=0
for b in build-bench/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@" || { echo "!! $(basename "$b") failed"; status=1; }
done
exit $status
