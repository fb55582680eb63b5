#!/bin/sh
# Installs what is missing, builds, and runs every test: the normal build (warnings are errors in
# every build; the test suites are required, so a missing GoogleTest or xmllint stops it),
# then the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, then the unit and black-box tests a few times over under load, then the fuzz
# targets for a bounded time. The tool's .deb must pass lintian without errors or warnings.
set -eu
cd "$(dirname "$0")/.."
# Run as root, the suite runs the tests of permission failures as nobody, who must be able to
# read and execute what is built.
umask 022
scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

build() {  # build DIR [cmake options...]
  dir=$1; shift
  cmake -S . -B "$dir" -DKESTRUNE_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== build and tests"
build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== the .deb package under lintian"
rm -f build/*.deb
cmake --build build --target package >/dev/null
lintian --fail-on error,warning build/*.deb

echo "== tests under ASan and UBSan"
build build-asan -DKESTRUNE_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== tests under TSan"
build build-tsan -DKESTRUNE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "== tests repeated under load"
scripts/stress-tests.sh 3

echo "== fuzz targets"
scripts/fuzz.sh
scripts/real-daemon-test.sh
