#!/bin/bash
# The real-daemon stage: the tool against Debian's LXD daemon in the offline test bed next to the
# repository (../shared/lxd-harness, or $KESTRUNE_LXD_HARNESS), and the same runs against the fake
# daemon, compared line by line.
#
#   good on the four .deb images   status 0, four PASS lines, "*** ALL TESTS PASS ***"
#   broken on debian/bookworm      status 1 at the second service check, with the journal
#   debian/bookworm/nodns          status 1 after the whole network-wait schedule (about 255 s)
#   debian/bookworm/norepo         status 1 at the key download
#   debian/bookworm/badkey         status 1 at the key check
#
# After every run none of its containers may be left on the daemon. The nodns runs (real and
# fake) go on in the background while the others run; then the benchmark runs against both
# daemons (KESTRUNE_REAL_DAEMON_BENCH=0 leaves it out). Without the test bed, or when not run as
# root, the stage says it is skipped and succeeds.
#
# Environment: KESTRUNE_LXD_HARNESS, KESTRUNE_LXD_WORKDIR (default
# /var/cache/kestrune-lxd-harness), KESTRUNE_REAL_DAEMON_BUILD (default build-real-daemon),
# KESTRUNE_REAL_DAEMON_BENCH.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
harness=${KESTRUNE_LXD_HARNESS:-$repo/../shared/lxd-harness}
if [ ! -f "$harness/setup.sh" ] || [ ! -f "$harness/run.sh" ]; then
  echo "== real-daemon stage skipped: no LXD test bed at $harness (set KESTRUNE_LXD_HARNESS)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "== real-daemon stage skipped: the LXD test bed at $harness needs root"
  exit 0
fi
harness=$(cd "$harness" && pwd)
export KESTRUNE_LXD_WORKDIR=${KESTRUNE_LXD_WORKDIR:-/var/cache/kestrune-lxd-harness}
export LXD_DIR=/var/lib/lxd
build=${KESTRUNE_REAL_DAEMON_BUILD:-build-real-daemon}
work=$repo/$build/real-daemon
jobs=$(nproc 2>/dev/null || echo 2)
transcripts="python3 $repo/scripts/transcripts.py"
failures=()

now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }
failed() { echo "FAILED: $*"; failures+=("$*"); }

echo "== real daemon: test bed set-up ($harness, work directory $KESTRUNE_LXD_WORKDIR)"
t=$(now)
mkdir -p "$repo/$build"
if ! bash "$harness/setup.sh" >"$repo/$build/setup.log" 2>&1; then
  tail -n 30 "$repo/$build/setup.log"
  echo "FAILED: the test bed's setup.sh (log: $build/setup.log)"
  exit 1
fi
echo "set-up: $(since "$t")s"
eval "$(bash "$harness/setup.sh" --print-env)"
socket=$INCUS_SOCKET

echo "== real daemon: build with the test bed's key digest ($build)"
t=$(now)
cmake -S . -B "$build" -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_TESTS=ON \
  -DKESTRUNE_REPO_KEY_SHA256="$KESTRUNE_REPO_KEY_SHA256" >/dev/null
cmake --build "$build" -j "$jobs" --target kestrune-upgrade-test fake-incusd bench >/dev/null
echo "build: $(since "$t")s"
bin=$repo/$build/kestrune-upgrade-test
fake=$repo/$build/tests/fake-incusd
rm -rf "$work"
mkdir -p "$work"

package() {  # package SCENARIO
  if [ "$1" = broken ]; then
    echo "$KESTRUNE_LXD_WORKDIR/build/pkgs/broken/kestrune_1.1_all.deb"
  else
    echo "$KESTRUNE_LXD_WORKDIR/build/pkgs/kestrune_1.1_all.deb"
  fi
}
image() {  # image SCENARIO
  case $1 in
    good) echo "" ;;
    broken) echo debian/bookworm ;;
    *) echo "debian/bookworm/$1" ;;
  esac
}

# Runs scenario $1 through the test bed's run.sh; leaves the transcript, status and time in $work.
run_real() {
  local sc=$1 t rc=0 img
  img=$(image "$sc")
  t=$(now)
  bash "$harness/run.sh" "$bin" "$(package "$sc")" ${img:+"$img"} >"$work/real-$sc.log" 2>&1 || rc=$?
  echo "$rc" >"$work/real-$sc.rc"
  since "$t" >"$work/real-$sc.time"
}

# Runs scenario $1 against a fake-incusd of its own in the same world.
run_fake() {
  local sc=$1 t rc=0 img pid sock
  sock=$work/fake-$sc.sock
  img=$(image "$sc")
  "$fake" --socket "$sock" --no-operation-wait --scenario "$sc" >"$work/fake-incusd-$sc.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
  t=$(now)
  INCUS_SOCKET=$sock "$bin" --package "$(package "$sc")" ${img:+--image "$img"} \
    </dev/null >"$work/fake-$sc.log" 2>&1 || rc=$?
  echo "$rc" >"$work/fake-$sc.rc"
  since "$t" >"$work/fake-$sc.time"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Checks scenario $1's real transcript, that none of its containers is left, and compares it
# with the fake's.
judge() {
  local sc=$1 rc names left keep=
  rc=$(cat "$work/real-$sc.rc")
  if names=$($transcripts check "$sc" "$rc" "$work/real-$sc.log" 2>"$work/check-$sc.err"); then
    echo "$sc: real daemon as expected (status $rc, $(cat "$work/real-$sc.time")s)"
  else
    cat "$work/check-$sc.err"
    failed "$sc: the real daemon's run (transcript $build/real-daemon/real-$sc.log)"
    names=$(sed -n 's/^creating \(kestrune-test-[0-9a-f-]*\) with .*/\1/p' "$work/real-$sc.log")
  fi
  left=$(lxc list --format csv -c n 2>/dev/null | grep -Fx -f <(echo "$names") || true)
  [ -z "$names" ] || [ -z "$left" ] || failed "$sc: containers left on the daemon: $left"
  [ "$sc" = nodns ] && keep=--keep-network-wait
  if $transcripts compare $keep "$work/real-$sc.log" "$work/fake-$sc.log"; then
    echo "$sc: fake daemon's transcript matches (status $(cat "$work/fake-$sc.rc"), $(cat "$work/fake-$sc.time")s)"
  else
    failed "$sc: the real and the fake daemon's transcripts differ"
  fi
  [ "$(cat "$work/fake-$sc.rc")" = "$rc" ] || failed "$sc: status $rc on the real daemon, $(cat "$work/fake-$sc.rc") on the fake"
}

echo "== real daemon: scenarios (nodns in the background, about 4.5 minutes)"
stage=$(now)
run_real nodns &
real_nodns=$!
run_fake nodns &
fake_nodns=$!
for sc in good broken norepo badkey; do
  run_real "$sc"
  run_fake "$sc"
  judge "$sc"
done

if [ "${KESTRUNE_REAL_DAEMON_BENCH:-1}" != 0 ]; then
  echo "== benchmark: fake and real daemon, and the daemon's own client (while nodns waits)"
  "$repo/$build/bench/bench" --socket "$socket" --push-mib 200,1024 --capture-mib 100 ||
    failed "the benchmark"
fi

wait "$real_nodns" || true
wait "$fake_nodns" || true
judge nodns

echo "== real daemon: wall times"
printf '%-8s %10s %10s\n' scenario real fake
for sc in good broken norepo badkey nodns; do
  printf '%-8s %9ss %9ss\n' "$sc" "$(cat "$work/real-$sc.time")" "$(cat "$work/fake-$sc.time")"
done
echo "stage: $(since "$stage")s (transcripts in $build/real-daemon/)"
if [ ${#failures[@]} -ne 0 ]; then
  echo "== real-daemon stage FAILED:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "== real-daemon stage passed"
