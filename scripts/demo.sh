#!/bin/sh
# Shows the whole tool at work without an Incus host: builds the tool and the simulated Incus
# daemon (fake-incusd), starts the simulator on a private socket in a temporary directory, builds
# a small sample package and runs the upgrade test of it against the simulator. Afterwards the
# simulator is stopped and the temporary directory removed; the exit status is the tool's.
#
#   scripts/demo.sh          test the sample package on debian/bookworm
#   scripts/demo.sh --all    test it on all four images for .deb packages
set -eu
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build"

case "${1:-}" in
  "") images="--image debian/bookworm" ;;
  --all) images="" ;;
  *) echo "usage: $0 [--all]" >&2; exit 2 ;;
esac

say() { echo "demo: $*" >&2; }

tmp=""
simulator=""
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  status=$?
  if [ -n "$simulator" ]; then
    kill "$simulator" 2>/dev/null || true
    wait "$simulator" 2>/dev/null || true
    say "simulator stopped"
  fi
  [ -n "$tmp" ] && rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "building kestrune-upgrade-test and fake-incusd in $build"
# The simulator needs no more than the tool does: no GoogleTest, no clang, no lintian.
"$top/scripts/install-deps.sh" tool
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target kestrune-upgrade-test fake-incusd >/dev/null

tmp="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-demo.XXXXXX")"
socket="$tmp/unix.socket"
"$build/tests/fake-incusd" --socket "$socket" >"$tmp/fake-incusd.log" 2>&1 &
simulator=$!
tries=0
until [ -S "$socket" ]; do
  if ! kill -0 "$simulator" 2>/dev/null || [ "$tries" -ge 100 ]; then
    say "the simulator did not start:"
    cat "$tmp/fake-incusd.log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
say "simulated Incus daemon (healthy world) listening on $socket"

# The sample package, of the version that the simulated world gives every package file: a real
# .deb when dpkg-deb is at hand, otherwise a small stand-in file.
package="$tmp/kestrune_1.1-1_amd64.deb"
if command -v dpkg-deb >/dev/null 2>&1; then
  mkdir -p "$tmp/tree/DEBIAN" "$tmp/tree/usr/share/doc/kestrune"
  cat >"$tmp/tree/DEBIAN/control" <<EOF
Package: kestrune
Version: 1.1-1
Architecture: amd64
Maintainer: Kestrune demo <demo@example.invalid>
Description: sample package for the upgrade test demo
EOF
  echo "A sample package built by scripts/demo.sh." >"$tmp/tree/usr/share/doc/kestrune/README"
  dpkg-deb --root-owner-group --build "$tmp/tree" "$package" >/dev/null
  say "sample package built with dpkg-deb: $(basename "$package")"
else
  printf '!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n' >"$package"
  say "dpkg-deb not found; using a small stand-in file: $(basename "$package")"
fi

say "running: kestrune-upgrade-test --package $package${images:+ $images}"
echo >&2
set +e
# shellcheck disable=SC2086 # $images is either empty or two words
INCUS_SOCKET="$socket" "$build/kestrune-upgrade-test" --package "$package" $images
status=$?
set -e
echo >&2
say "kestrune-upgrade-test exited with status $status"
exit "$status"
