#!/bin/sh
# Installs from Debian's archive whatever this machine lacks: with "tool", only what building
# the tool needs, which is also all that fake-incusd and the benchmark need (scripts/run.sh,
# scripts/demo.sh); without an argument, also what the tests, the fuzz targets and the package
# check need (scripts/test.sh).
set -eu
pkgs="g++ cmake make libboost-dev nlohmann-json3-dev libpugixml-dev libssl-dev libyaml-cpp-dev"
case "${1:-all}" in
  tool) ;;
  # libFuzzer is the runtime of one clang version: the compiler is pinned to the same one.
  all) pkgs="$pkgs openssl libgtest-dev clang-14 libclang-rt-14-dev lintian libxml2-utils" ;;
  *) echo "usage: $0 [tool]" >&2; exit 2 ;;
esac
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# sudo resets the environment: the setting goes through env, the command that sudo runs.
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
