#!/bin/sh
# Runs a test program as an unprivileged user (nobody, or $KESTRUNE_TEST_USER), for the tests of
# permission failures that root never meets. The program runs with a private temporary directory
# of that user as TMPDIR, TEST_TMPDIR and HOME. It fails when no test ran or a test skipped.
#
# usage: run_unprivileged.sh [--needs FILE]... PROGRAM [ARGUMENT]...
#   --needs FILE  another program that the tests run, which the user must be able to execute
#
# Run by anyone but root, it exits with 77 (skipped): the ordinary run of the tests covers them.
# It skips as well when the user cannot execute the build (a build in root's home directory, say).
set -eu

needs=""
while [ "$#" -gt 0 ] && [ "$1" = "--needs" ]; do
  needs="$needs $2"
  shift 2
done
[ "$#" -gt 0 ] || { echo "usage: $0 [--needs FILE]... PROGRAM [ARGUMENT]..." >&2; exit 2; }

program=$(realpath "$1")
shift

if [ "$(id -u)" -ne 0 ]; then
  echo "not run as root: the ordinary run of these tests covers them"
  exit 77
fi
user=${KESTRUNE_TEST_USER:-nobody}
group=$(id -gn "$user") || { echo "no user $user to run the tests as" >&2; exit 1; }
as_user() { setpriv --reuid="$user" --regid="$group" --clear-groups "$@"; }

for file in "$program" $needs; do
  if ! as_user test -x "$file"; then
    echo "skipped: $user cannot execute $file: build with umask 022 in a directory that" \
      "others may search"
    exit 77
  fi
done

# The temporary directory goes where TMPDIR says when the user can reach it, in /tmp otherwise.
tmp=""
for base in "${TMPDIR:-/tmp}" /tmp; do
  tmp=$(mktemp -d "$base/kestrune-unprivileged-XXXXXX") || continue
  chown "$user:$group" "$tmp"
  as_user test -w "$tmp" && break
  rmdir "$tmp"
  tmp=""
done
[ -n "$tmp" ] || { echo "no temporary directory that $user can write" >&2; exit 1; }
log="$tmp.log"
trap 'rm -rf "$tmp" "$log"' EXIT

status=0
(cd "$tmp" && as_user env TMPDIR="$tmp" TEST_TMPDIR="$tmp/" HOME="$tmp" "$program" "$@") >"$log" 2>&1 ||
  status=$?
cat "$log"
[ "$status" -eq 0 ] || exit "$status"
if ! grep -q '^\[ RUN      \]' "$log"; then
  echo "no test ran as $user" >&2
  exit 1
fi
if grep -q '^\[  SKIPPED \]' "$log"; then
  echo "a test skipped as $user" >&2
  exit 1
fi
