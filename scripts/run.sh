#!/bin/sh
# Installs what is missing, builds the tool, and runs it with the options given to this script.
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" >/dev/null
cmake --build "$top/build" -j "$(nproc 2>/dev/null || echo 2)" --target kestrune-upgrade-test >/dev/null
exec "$top/build/kestrune-upgrade-test" "$@"
