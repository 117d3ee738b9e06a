#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for the
# given number of seconds (default 60) on a copy of its committed seeds.
# Fails when a target reports a crash, a leak or undefined behaviour.
#   bash scripts/fuzz.sh 60
set -euo pipefail
secs=${1:-60}
cd "$(dirname "$0")/.."
root=$PWD

CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERRY_BUILD_FUZZ=ON -DFERRY_BUILD_TESTS=OFF >/dev/null

# A target fuzz/<name>/ builds the program fuzz_<name> and keeps its seeds in
# fuzz/<name>/corpus/.
targets=()
for dir in fuzz/*/; do
  name=$(basename "$dir")
  [ -f "$dir/CMakeLists.txt" ] && targets+=("fuzz_$name")
done
cmake --build build-fuzz --target "${targets[@]}" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  work=$(mktemp -d)
  artifacts=$root/build-fuzz/artifacts/$name/
  mkdir -p "$artifacts"
  log=$root/build-fuzz/$t.log
  [ -d "fuzz/$name/corpus" ] && cp -r "fuzz/$name/corpus/." "$work/"
  dict=()
  [ -f "fuzz/$name/$name.dict" ] && dict=(-dict="$root/fuzz/$name/$name.dict")
  # The target runs in an empty directory of its own with a short name:
  # every input that reads as a relative local path is made absolute against
  # it, and a long working directory (a CI checkout's) is written, looked up
  # and encoded again for each of them.
  run_dir=$(mktemp -d /tmp/fzXXXXXX)
  echo "== $t for ${secs}s (log: $log)"
  set +e
  # close_fd_mask=2: the library's own error reports on standard error are
  # expected for bad input; libFuzzer and the sanitizers keep their output.
  (cd "$run_dir" && "$root/build-fuzz/bin/$t" -max_total_time="$secs" -close_fd_mask=2 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts" "${dict[@]}" "$work" >"$log" 2>&1)
  rc=$?
  set -e
  rm -rf "$run_dir"
  tail -n 3 "$log"
  if [ $rc -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|url property broken' "$log"; then
    echo "!! $t failed (exit $rc); see $log and $artifacts"
    status=1
  fi
  rm -rf "$work"
done
exit $status
