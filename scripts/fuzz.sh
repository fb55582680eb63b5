#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time (FUZZ_SECONDS, default
# 60) from the seed corpus in tests/fuzz/corpus. Any crash, leak or sanitizer report fails.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKESTRUNE_FUZZ=ON -DKESTRUNE_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in options replies exec_streams; do
  mkdir -p "$work/$target"
  echo "fuzz_$target: ${seconds}s from $(ls tests/fuzz/corpus/$target | wc -l) seeds"
  if ! build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=4096 \
      -artifact_prefix="$work/" "$work/$target" "tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log"
    echo "fuzz_$target failed"
    exit 1
  fi
  grep -E '^Done|^#[0-9]+.*DONE' "$work/$target.log" | tail -n 1
  echo "fuzz_$target: $(ls "$work/$target" | wc -l) inputs added to the corpus in this run"
done
