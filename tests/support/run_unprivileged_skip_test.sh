#!/bin/sh
# Checks that run_unprivileged.sh skips (exit status 77, with its reason) a program that the
# unprivileged user cannot reach, as in a build below root's home directory.
#
# usage: run_unprivileged_skip_test.sh RUN_UNPRIVILEGED
set -eu

[ "$(id -u)" -eq 0 ] || { echo "not run as root"; exit 77; }
user=${KESTRUNE_TEST_USER:-nobody}
dir=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-private-XXXXXX")
trap 'rm -rf "$dir"' EXIT
chmod 700 "$dir"
printf '#!/bin/sh\nexit 0\n' >"$dir/program"
chmod 755 "$dir/program"

status=0
out=$(sh "$1" "$dir/program" 2>&1) || status=$?
echo "$out"
if [ "$status" -ne 77 ]; then
  echo "expected exit status 77 (skipped), got $status" >&2
  exit 1
fi
case "$out" in
  *"$user cannot execute $dir/program"*) ;;
  *) echo "expected the reason for the skip" >&2; exit 1 ;;
esac
