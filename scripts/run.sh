#!/bin/sh
# Installs what building the tool needs, builds the tool alone (no tests) in build-run/, and runs
# it with the options given to this script. The build-time settings (cmake/settings.cmake) come
# from the environment: each KESTRUNE_* setting that is set there is passed to CMake, and one
# that is not gets its default back, so the build always follows the environment of the run:
#   KESTRUNE_REPO_KEY_SHA256=<digest of the key file> scripts/run.sh --package FILE
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh" tool

configure() {
  for var in $(sed -n 's/^set(\(KESTRUNE_[A-Z0-9_]*\) .*/\1/p' "$top/cmake/settings.cmake"); do
    if eval "[ -n \"\${$var+set}\" ]"; then
      eval "set -- \"\$@\" \"-D$var=\${$var}\""
    else
      set -- "$@" "-U$var"
    fi
  done
  cmake -S "$top" -B "$top/build-run" -DKESTRUNE_BUILD_TESTS=OFF "$@" >/dev/null
}
configure
cmake --build "$top/build-run" -j "$(nproc 2>/dev/null || echo 2)" --target kestrune-upgrade-test >/dev/null
exec "$top/build-run/kestrune-upgrade-test" "$@"
