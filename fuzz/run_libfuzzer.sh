#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets with the fuzz preset (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each one that fuzz/CMakeLists.txt
# names for SECONDS seconds.
#
#   bash fuzz/run_libfuzzer.sh [SECONDS] [BUILD_DIR]
#
# Each target starts from its seed corpus in fuzz/corpus/TARGET, which is only
# read; what the run adds goes to BUILD_DIR/corpus/TARGET, and a crashing
# input is saved as BUILD_DIR/crash-* (replay: BUILD_DIR/TARGET_fuzzer FILE).
# FUZZ_SEED fixes libFuzzer's seed (default 1, so that CI runs repeat).
set -euo pipefail

seconds=${1:-20}
source_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$source_dir/.." && pwd)
build=${2:-$root/build-fuzz}
seed=${FUZZ_SEED:-1}

mkdir -p "$build"
build=$(cd "$build" && pwd)
# A directory configured by the former stand-alone fuzz project names fuzz/ as
# its source: forget that configuration, keep the corpus and any crashes.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
(cd "$root" && cmake --preset fuzz -B "$build") >/dev/null
cmake --build "$build" -j2 >/dev/null

status=0
while read -r target; do
  work="$build/corpus/$target"
  mkdir -p "$work"
  log="$build/$target.log"
  if "$build/${target}_fuzzer" -seed="$seed" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 \
      -artifact_prefix="$build/" "$work" "$source_dir/corpus/$target" </dev/null >"$log" 2>&1; then
    echo "$target: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs, no failure"
  else
    echo "$target: FAILED; the end of its log ($log):"
    tail -n 30 "$log"
    status=1
  fi
done <"$build/fuzz_targets.txt"
exit "$status"
