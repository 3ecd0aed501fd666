#!/usr/bin/env bash
# Builds the fuzz drivers with clang and runs each for the given seconds (default 60).
# Usage: fuzz/run.sh [SECONDS] [TARGET...]   Exits non-zero when a driver finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-$root/build-fuzz}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (apt-get install clang)" >&2
  exit 1
fi
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

# Seeds: what the packager writes, plus the bad-input corpus sorted by file name prefix.
seeds=$build/seeds
rm -rf "$seeds"
"$build/make_seeds" "$seeds"
target_of() {
  case "$1" in
    archive-*) echo archive_entry_fuzz ;;
    tail-* | params-*) echo wrapper_tail_fuzz ;;
    wrapper-*) echo wrapper_file_fuzz ;;
    launch-* | lso-*) echo launch_file_fuzz ;;
    png-*) echo png_fuzz ;;
    hex-* | base64-*) echo encoding_fuzz ;;
    *) echo "" ;;
  esac
}
for file in tests/data/bad/*; do
  name=$(basename "$file")
  target=$(target_of "$name")
  [ -n "$target" ] || continue
  mkdir -p "$seeds/$target"
  cp "$file" "$seeds/$target/bad-$name"
done

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for driver in fuzz/*_fuzz.cpp; do targets+=("$(basename "$driver" .cpp)"); done
fi

mkdir -p "$build/crashes"
failed=0
printf '%-20s %12s %10s %8s\n' target executions exec/s result
for target in "${targets[@]}"; do
  if [ ! -x "$build/$target" ]; then
    printf '%-20s %12s %10s %8s\n' "$target" - - missing
    failed=1
    continue
  fi
  corpus=$build/corpus/$target
  mkdir -p "$corpus" "$seeds/$target"
  log=$build/$target.log
  status=0
  # stdout is closed (-close_fd_mask=1): the product logs every step there.
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout $((seconds * 4 + 120)) "$build/$target" -max_total_time="$seconds" -close_fd_mask=1 \
    -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$build/crashes/$target-" \
    "$corpus" "$seeds/$target" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED($status)"
    failed=1
  fi
  printf '%-20s %12s %10s %8s\n' "$target" "${runs:-?}" "${speed:-?}" "$result"
  if [ "$status" -ne 0 ]; then
    grep -E 'ERROR|SUMMARY|Test unit written|#[0-9]+ 0x' "$log" | head -40 >&2 || true
  fi
done
exit $failed
