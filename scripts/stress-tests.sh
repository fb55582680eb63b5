#!/bin/bash
# Runs the unit and black-box tests again and again under load, to find the ones that fail by
# timing: every test N times (20 unless given), with twice as many tests at once as there are
# cores, in the normal build (build/) and in the AddressSanitizer build (build-asan/). Both are
# configured and built first when they are not up to date.
#
# usage: scripts/stress-tests.sh [N [CTEST_OPTION]...]
#   for example: scripts/stress-tests.sh 100 -R FaultMatrix
# Prints only the failures and the summary of each build; the whole output goes to
# BUILD/stress-tests.log. Exits with 1 when a test failed in any build.
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=${1:-20}
shift || true
case $repeat in
  '' | *[!0-9]* | 0)
    echo "usage: $0 [N [CTEST_OPTION]...] (N: runs of every test, at least 1)" >&2
    exit 2
    ;;
esac
cores=$(nproc 2>/dev/null || echo 2)
parallel=$((2 * cores))

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DKESTRUNE_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$cores" >/dev/null
}

failed=0
stress() {  # stress DIR [CTEST_OPTION]...
  local dir=$1 log=$1/stress-tests.log status=0
  shift
  echo "== $dir: every unit and black-box test $repeat times, $parallel at once"
  ctest --test-dir "$dir" -L '^(unit|blackbox)$' --repeat until-fail:"$repeat" -j "$parallel" \
    --timeout 300 --output-on-failure "$@" >"$log" 2>&1 || status=$?
  # Every start and every pass is in the log; the failures with their output and the summary
  # are shown.
  grep -v -E '^ *(Start +[0-9]+: |[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|Test +#[0-9]+: .* Passed +[0-9.]+ sec$)' \
    "$log" || true
  [ "$status" -eq 0 ] || failed=1
}

build build
build build-asan -DKESTRUNE_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
stress build "$@"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 stress build-asan "$@"
exit "$failed"
