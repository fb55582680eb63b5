#!/bin/sh
# Builds the libFuzzer targets with clang 14 (whose libFuzzer runtime scripts/install-deps.sh
# installs) and runs each for a bounded time (FUZZ_SECONDS, default 60) from the seed corpus in
# tests/fuzz/corpus. Any crash, leak or sanitizer report fails, and the inputs that caused it are
# kept in build-fuzz/artifacts/TARGET/ and printed (in hex), so that a CI log alone reproduces it:
#   build-fuzz/tests/fuzz/fuzz_TARGET build-fuzz/artifacts/TARGET/crash-...
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
# CMake drops the other options given along with a changed compiler: a build-fuzz/ of another
# compiler is configured anew.
if [ -f build-fuzz/CMakeCache.txt ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\{0,1\}clang++-14$' build-fuzz/CMakeCache.txt; then
  rm -rf build-fuzz
fi
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DKESTRUNE_FUZZ=ON \
  -DKESTRUNE_BUILD_TESTS=OFF >/dev/null
sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=/compiler: /p' build-fuzz/CMakeCache.txt
cmake --build build-fuzz -j "$(nproc 2>/dev/null || echo 2)"
artifacts=build-fuzz/artifacts
rm -rf "$artifacts"
# The corpus that a run adds to is scratch; the artifacts are not.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in options replies exec_streams transcript; do
  mkdir -p "$work/$target" "$artifacts/$target"
  echo "fuzz_$target: ${seconds}s from $(ls tests/fuzz/corpus/$target | wc -l) seeds"
  if ! build-fuzz/tests/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=4096 \
      -artifact_prefix="$artifacts/$target/" "$work/$target" "tests/fuzz/corpus/$target" \
      >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log"
    for input in "$artifacts/$target"/*; do
      [ -f "$input" ] || continue
      echo "== $input ($(wc -c <"$input") bytes):"
      od -A x -t x1z -v "$input" | head -n 64
    done
    echo "fuzz_$target failed; the inputs that failed it are in $artifacts/$target/"
    exit 1
  fi
  grep -E '^Done|^#[0-9]+.*DONE' "$work/$target.log" | tail -n 1
  echo "fuzz_$target: $(ls "$work/$target" | wc -l) inputs added to the corpus in this run"
done
