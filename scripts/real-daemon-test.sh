#!/bin/bash
# The real-daemon stage: the tool against the real daemons of the offline test bed next to the
# repository (../shared/lxd-harness, or $KESTRUNE_LXD_HARNESS): Incus 6.0 and LXD 5.0, whose
# runs go on side by side, each daemon's one after another. Each run is compared line by line
# with the same run against the fake daemon in the flavour of that daemon (fake-incusd --daemon
# incus|lxd, and as Incus's user socket for the user's runs).
#
# On each daemon, as root:
#   good on the built-in .deb list            status 0, a PASS line each, "*** ALL TESTS PASS ***"
#   rpm-good on the built-in .rpm list        status 0 (dnf 4 and dnf5's command line)
#   broken on debian/trixie                   status 1 at the second service check, with the journal
#   rpm-broken and rpm-stale-broken on fedora/44 (dnf5) and on centos/7 (yum, systemd 219)
#                                             status 1: the second service check; the restart
#                                             after the upgrade
#   rpm-good on amazonlinux/2 (yum, systemd 219)   status 0
#   conffile on debian/bookworm and debian/trixie, named in KESTRUNE_IMAGES
#                                             status 0, the locally written configuration kept
#   debian/bookworm/norepo                    status 1 at the key download
#   debian/bookworm/badkey, fedora/39/badkey, opensuse/15.5/badkey
#                                             status 1 at the key check (before rpm imports it)
#   rpm-good and rpm-broken on opensuse/16.0 (zypper)   status 0 and 1
#   crash on debian/trixie                    status 1: the service restarts within the settle time
#   same on debian/bookworm                   status 1: nothing would be upgraded
#   stale on debian/trixie                    status 0: the upgrade left the 1.0 service running,
#                                             which the tool says; the check restarts it as 1.1
#   stale-broken on debian/bookworm           status 1: the restart after the upgrade fails
#   older on debian/trixie, rpm-older on fedora/44   status 1: refused as a downgrade
#   postinst-fail on debian/bookworm          status 1 at the install: its postinst fails
#   a run killed (SIGKILL) while its container runs, then norepo: the second run removes what
#                                             the first left ("removing NAME, left behind ...")
#   broken on debian/bookworm with KESTRUNE_KEEP_FAILED=1   status 1, the container kept
#                                             running ("kept NAME ..."); the stage then removes
#                                             it with the command that line names
#   debian/bookworm/nodns                     status 1 after the whole network-wait schedule
#                                             (about 255 s), in the background
# KESTRUNE_CONCURRENCY=4 (images side by side): good on the built-in .deb list on each daemon, and
# on Incus a list whose second image fails (norepo), compared with the same list run one image
# after another.
# Through a remote (INCUS_REMOTE): Incus listens on 127.0.0.1:8443 for the stage, with a client
# certificate made and trusted for it; good on the .deb list (also side by side) and broken on
# debian/trixie, with the server's certificate pinned; without the pin both end before their
# first image (the certificate is not trusted).
# On the test bed's two-member Incus cluster (cluster.sh), with a filler instance on m1: good on
# debian/trixie and on the .deb list side by side through m1's socket, whose instances the
# cluster places on m2 (at least one each, told from the lifecycle events), and good on
# debian/bookworm through m1's HTTPS address with the cluster's certificate pinned. The cluster
# is removed afterwards, as Incus's listener and the trusted certificate are, on every way out.
# On Incus as the unprivileged test user, through the user socket: good on debian/trixie,
# broken on debian/bookworm, rpm-good on fedora/44 and rpm-broken on centos/7; then the status
# line on a terminal.
#
# After every run none of its instances may be left, in any project, and no record of the runs
# may name them; at the end no test instance may be left at all. Each run must have followed its
# operations the way its daemon offers: the long poll on Incus, the events stream on LXD (told
# from the daemon's own log of API requests). Then the benchmark runs against both daemons, the
# four .deb images one at a time and four at once on each, and Exec and Push through the remote
# beside the incus client's (KESTRUNE_REAL_DAEMON_BENCH=0 leaves all three out). Without
# the test bed, or when not run as root, the stage says it is skipped and succeeds.
#
# Environment: KESTRUNE_LXD_HARNESS, KESTRUNE_LXD_WORKDIR (default
# /var/cache/kestrune-lxd-harness), KESTRUNE_REAL_DAEMON_BUILD (default build-real-daemon),
# KESTRUNE_REAL_DAEMON_BENCH, KESTRUNE_TESTBED_USER (default kestrune-tb), and
# KESTRUNE_REAL_DAEMON_RUNS: an extended regular expression; only the runs whose ids it matches
# (as in the table of wall times; "terminal" for the terminal's run) are made.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
harness=${KESTRUNE_LXD_HARNESS:-$repo/../shared/lxd-harness}
if [ ! -f "$harness/setup.sh" ] || [ ! -f "$harness/run.sh" ]; then
  echo "== real-daemon stage skipped: no test bed at $harness (set KESTRUNE_LXD_HARNESS)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "== real-daemon stage skipped: the test bed at $harness needs root"
  exit 0
fi
harness=$(cd "$harness" && pwd)
export KESTRUNE_LXD_WORKDIR=${KESTRUNE_LXD_WORKDIR:-/var/cache/kestrune-lxd-harness}
export LXD_DIR=/var/lib/lxd INCUS_DIR=/var/lib/incus
tb_user=${KESTRUNE_TESTBED_USER:-kestrune-tb}
build=${KESTRUNE_REAL_DAEMON_BUILD:-build-real-daemon}
work=$repo/$build/real-daemon
jobs=$(nproc 2>/dev/null || echo 2)

now() { date +%s.%N; }
utc() { date -u +%Y-%m-%dT%H:%M:%S.%NZ; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }
# The runs go on side by side, so the failures are gathered in a file.
failed() { echo "FAILED: $*"; echo "$*" >>"$work/failures"; }

mkdir -p "$repo/$build"

# Debian's lxd package gives root a second subordinate id range, right after the one Incus's
# package gave it. Incus 6.0 then maps container id 0 twice ("newuidmap: write to uid_map
# failed: Invalid argument") and starts no container at all. Where root's ranges join up, they
# become the one range they already cover, which both daemons take; a daemon started with the
# old ranges is ended, so that its set-up below starts it anew.
merge_root_ranges() {  # FILE: prints the merged range when it merged any
  awk -F: '
    $1 == "root" && NF == 3 { s[++n] = $2 + 0; c[n] = $3 + 0; next }
    { other[++m] = $0 }
    END {
      if (n < 2) exit 1
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (s[j] < s[i]) {
        t = s[i]; s[i] = s[j]; s[j] = t; t = c[i]; c[i] = c[j]; c[j] = t
      }
      for (i = 2; i <= n; i++) if (s[i] != s[i - 1] + c[i - 1]) exit 1
      end = s[n] + c[n]
      printf "root:%d:%d\n", s[1], end - s[1]
      for (k = 1; k <= m; k++) print other[k]
    }' "$1"
}
merged=
for f in /etc/subuid /etc/subgid; do
  [ -f "$f" ] || continue
  if merge_root_ranges "$f" >"$f.kestrune-new"; then
    echo "== real daemon: root's ranges in $f join up: $(grep '^root:' "$f" | paste -sd' ') become $(head -n 1 "$f.kestrune-new") (Incus maps two of them wrongly)"
    cp -p "$f" "$f.kestrune-saved"
    cat "$f.kestrune-new" >"$f"
    merged=1
  fi
  rm -f "$f.kestrune-new"
done
if [ -n "$merged" ]; then
  for daemon in incus lxd; do
    KESTRUNE_TESTBED_DAEMON=$daemon bash "$harness/teardown.sh" --keep-host-config --keep-images \
      >"$repo/$build/restart-$daemon.log" 2>&1 || true
  done
fi

# The build needs only the key digest, which the set-up tells before it has set anything up: it
# goes on beside the set-up.
eval "$(KESTRUNE_TESTBED_DAEMON=incus bash "$harness/setup.sh" --print-env)"
incus_socket=$INCUS_SOCKET
lxd_socket=$(bash "$harness/setup.sh" --print-env | sed -n 's/^INCUS_SOCKET=//p')
unset INCUS_SOCKET
echo "== real daemon: build with the test bed's key digest ($build), beside the set-up"
t=$(now)
{
  cmake -S . -B "$build" -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_TESTS=ON \
    -DKESTRUNE_REPO_KEY_SHA256="$KESTRUNE_REPO_KEY_SHA256" &&
    cmake --build "$build" -j "$jobs" --target kestrune-upgrade-test fake-incusd bench &&
    since "$t" >"$repo/$build/build.time"
} >"$repo/$build/build.log" 2>&1 &
build_pid=$!

for daemon in incus lxd; do
  echo "== real daemon: test bed set-up for $daemon ($harness, work directory $KESTRUNE_LXD_WORKDIR)"
  t=$(now)
  # Set-up rewrites the default profile, which the daemon refuses while another job's instance is
  # busy with an operation; set-up is idempotent, so it is tried again.
  ok=
  for attempt in 1 2 3; do
    if KESTRUNE_TESTBED_DAEMON=$daemon KESTRUNE_TESTBED_USER=$tb_user bash "$harness/setup.sh" \
      >"$repo/$build/setup-$daemon.log" 2>&1; then
      ok=1
      break
    fi
    grep -q 'Instance is busy' "$repo/$build/setup-$daemon.log" || break
    echo "set-up attempt $attempt: an instance was busy; again in 5 s"
    sleep 5
  done
  if [ -z "$ok" ]; then
    tail -n 30 "$repo/$build/setup-$daemon.log"
    echo "FAILED: the test bed's setup.sh for $daemon (log: $build/setup-$daemon.log)"
    kill "$build_pid" 2>/dev/null || true
    exit 1
  fi
  echo "set-up: $(since "$t")s"
done
if ! wait "$build_pid"; then
  tail -n 30 "$repo/$build/build.log"
  echo "FAILED: the build (log: $build/build.log)"
  exit 1
fi
echo "build: $(cat "$repo/$build/build.time")s"
bin=$repo/$build/kestrune-upgrade-test
fake=$repo/$build/tests/fake-incusd
transcripts="python3 $repo/scripts/transcripts.py --build $repo/$build"
rm -rf "$work"
mkdir -p "$work"
# The test user runs the binary from a copy of its own (run.sh makes one when the build cannot
# be reached), and the fake's socket for the user's runs lives where that user may look.
chmod 0755 "$work"
install -d -o "$tb_user" -m 0700 "$work/records-tb"

# The daemons' own logs of API requests and operations, for the wait path of every run.
monitors=()
INCUS_DIR=/var/lib/incus incus monitor --all-projects --type=logging --type=operation \
  --format=json >"$work/monitor-incus.json" 2>&1 &
monitors+=($!)
LXD_DIR=/var/lib/lxd lxc monitor --all-projects --type=logging --type=operation \
  --format=json >"$work/monitor-lxd.json" 2>&1 &
monitors+=($!)
stop_monitors() { for pid in "${monitors[@]}"; do kill "$pid" 2>/dev/null || true; done; }

# The remote: Incus's HTTPS listener, and a client certificate that it trusts for this stage.
# What the stage set up here, it undoes on every way out (cleanup).
remote=$work/remote
cluster_up=
https_before=$(INCUS_DIR=/var/lib/incus incus config get core.https_address)
cleanup() {
  stop_monitors
  if [ -n "$cluster_up" ]; then
    env -u INCUS_SOCKET bash "$harness/cluster.sh" down >"$work/cluster-down.log" 2>&1 ||
      echo "could not remove the cluster (log: $build/real-daemon/cluster-down.log)"
  fi
  if [ -s "$remote/fingerprint" ]; then
    INCUS_DIR=/var/lib/incus incus config trust remove "$(cat "$remote/fingerprint")" ||
      echo "could not remove the stage's client certificate from Incus's trust store"
    rm -f "$remote/fingerprint"
  fi
  if [ -z "$https_before" ]; then
    INCUS_DIR=/var/lib/incus incus config unset core.https_address
  else
    INCUS_DIR=/var/lib/incus incus config set core.https_address "$https_before"
  fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# A configuration directory of the incus client: $1 the directory, $2 the remote's name, $3 its
# address, $4 the server certificate to pin ("" for none).
remote_conf() {
  mkdir -p "$1/servercerts"
  printf 'remotes:\n  %s:\n    addr: %s\n    protocol: incus\n' "$2" "$3" >"$1/config.yml"
  cp "$remote/client.crt" "$remote/client.key" "$1/"
  chmod 0600 "$1/client.key"
  if [ -n "$4" ]; then cp "$4" "$1/servercerts/$2.crt"; fi
}
mkdir -p "$remote"
INCUS_DIR=/var/lib/incus incus config set core.https_address 127.0.0.1:8443
selfsigned() {  # NAME CN: $remote/NAME.crt and NAME.key
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes -days 1 -subj "/CN=$2" \
    -keyout "$remote/$1.key" -out "$remote/$1.crt" >"$remote/openssl-$1.log" 2>&1
}
selfsigned client kestrune-stage
# The fake daemon's own certificate, which names the host as Incus's does, not the address.
selfsigned fake fake-host
INCUS_DIR=/var/lib/incus incus config trust add-certificate "$remote/client.crt" --name kestrune-stage
openssl x509 -in "$remote/client.crt" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' |
  tr 'A-F' 'a-f' >"$remote/fingerprint"
remote_conf "$work/conf-remote" bed https://127.0.0.1:8443 /var/lib/incus/server.crt
remote_conf "$work/conf-unpinned" bed https://127.0.0.1:8443 ""
echo "== real daemon: Incus listens on 127.0.0.1:8443 too, trusting the stage's client certificate ($(cut -c1-12 "$remote/fingerprint"))"
# The error of a run through the remote without the pin, up to the TLS library's own reason.
UNTRUSTED="failed to connect to incus: remote \"bed\": https://127.0.0.1:8443: the server's certificate is not trusted: "
for daemon in incus lxd; do  # each monitor logs its own subscription first
  for _ in $(seq 100); do [ -s "$work/monitor-$daemon.json" ] && break; sleep 0.05; done
done

# A run is "DAEMON USER SCENARIO IMAGE [keep|swept|conc]", DAEMON incus, lxd or cluster (the
# test bed's cluster, through m1), USER root or tb, or remote (through INCUS_REMOTE, the server's
# certificate pinned) or unpinned (without the pin). IMAGE is an alias given
# with --image, "-" for the built-in list of the package's type, or "@A,B" for the list A,B given
# in KESTRUNE_IMAGES. keep: with KESTRUNE_KEEP_FAILED=1; swept: the run after a killed one, which
# must remove what that one left; conc: with KESTRUNE_CONCURRENCY=4. Its id names its files.
run_id() {
  local img=$4
  case $img in
    -) img= ;;
    @*) img=images-${img#@} ;;
  esac
  img=${img//\//_}
  echo "$1-$2-$3${img:+-${img//,/+}}${5:+-$5}"
}

# Where the runs of daemon $1 as user $2 with flag $3 keep their records of what they may have
# created. All of root's runs on both daemons share one directory, in which each must leave the
# records of the live runs alone (nodns's, in the background, too). The killed run and the one
# after it that sweeps up have one of their own: a run that looks at a record holds its lock
# meanwhile, and to a run that comes then, the record would look live.
records_dir() {
  if [ "$2" = tb ]; then
    echo "$work/records-tb"
  elif [ "${3:-}" = swept ]; then
    echo "$work/records-$1-swept"
  else
    echo "$work/records"
  fi
}

# The settings of a run ($1 its image field, $2 its flag), one NAME=VALUE a line. The list in
# KESTRUNE_IMAGES is given with white space and commas around its names.
run_env() {
  local list
  case $1 in @*) list=${1#@} && echo "KESTRUNE_IMAGES= ${list//,/ , } " ;; esac
  if [ "${2:-}" = keep ]; then echo KESTRUNE_KEEP_FAILED=1; fi
  if [ "${2:-}" = conc ]; then echo KESTRUNE_CONCURRENCY=4; fi
}

# The command that runs the tool for daemon $1 and user $2: the binary itself, or a script that
# names the remote or the cluster's socket in its stead (run.sh sets the bed's INCUS_SOCKET).
tool_for() {
  local via=$work/via-$1-$2.sh
  case $1-$2 in
    incus-remote | incus-unpinned | cluster-*) ;;
    *) echo "$bin" && return ;;
  esac
  case $1-$2 in
    incus-remote) echo "exec env -u INCUS_SOCKET INCUS_REMOTE=bed INCUS_CONF=$work/conf-remote $bin \"\$@\"" ;;
    incus-unpinned) echo "exec env -u INCUS_SOCKET INCUS_REMOTE=bed INCUS_CONF=$work/conf-unpinned $bin \"\$@\"" ;;
    cluster-remote) echo "exec env -u INCUS_SOCKET INCUS_REMOTE=cluster INCUS_CONF=$work/conf-cluster $bin \"\$@\"" ;;
    cluster-root) echo "exec env INCUS_SOCKET=$cluster_socket $bin \"\$@\"" ;;
  esac >"$via"
  chmod 0755 "$via"
  echo "$via"
}

# Runs a scenario through the test bed's run.sh; leaves the transcript, status, time and time
# window in $work.
# With side=seq, the run is made one image after another, without its flag, into the files of
# the run with that flag, in place of the fake's.
run_real() {
  local daemon=$1 user=$2 sc=$3 img=$4 flag=${5:-} id rc=0 t settings side=${side:-real}
  id=$(run_id "$@")
  [ "$side" = real ] || flag=
  mapfile -t settings < <(run_env "$img" "$flag")
  case $img in - | @*) img= ;; esac
  if [ "$side" = real ]; then
    utc >"$work/$id.since"
    stat -c %s "$work/monitor-$daemon.json" >"$work/$id.offset"
  fi
  t=$(now)
  env "${settings[@]}" KESTRUNE_RECORD_DIR="$(records_dir "$daemon" "$user" "$flag")" \
    KESTRUNE_TESTBED_DAEMON="$([ "$daemon" = lxd ] && echo lxd || echo incus)" \
    KESTRUNE_TESTBED_USER="$([ "$user" = tb ] && echo "$tb_user")" \
    bash "$harness/run.sh" "$(tool_for "$daemon" "$user")" "$(shortcut "$sc" "$img")" ${img:+"$img"} \
    >"$work/$side-$id.log" 2>&1 || rc=$?
  echo "$rc" >"$work/$side-$id.rc"
  since "$t" >"$work/$side-$id.time"
  [ "$side" != real ] || utc >"$work/$id.until"
}

# Whether image $1 is one of the RPM images (dnf, yum or zypper).
rpm_image() {
  case $1 in
    fedora/* | centos/* | amazonlinux/* | opensuse/*) return 0 ;;
  esac
  return 1
}

# run.sh's name for the package of scenario $1 on image $2: the fault images take the good one
# of their package type.
shortcut() {
  case $1 in
    badkey) if rpm_image "${2:-}"; then echo rpm-good; else echo good; fi ;;
    nodns | norepo) echo good ;;
    *) echo "$1" ;;
  esac
}

# The package file of scenario $1 on image $2, as run.sh finds it.
package() {
  local pkgs=$KESTRUNE_LXD_WORKDIR/build/pkgs
  case $(shortcut "$1" "${2:-}") in
    broken | conffile | crash | stale | stale-broken | postinst-fail)
      echo "$pkgs/$1/kestrune_1.1_all.deb"
      ;;
    same) echo "$pkgs/kestrune_1.0_all.deb" ;;
    older) echo "$pkgs/older/kestrune_0.9_all.deb" ;;
    rpm-good) echo "$pkgs/rpm/kestrune-1.1-1.noarch.rpm" ;;
    rpm-broken | rpm-stale-broken) echo "$pkgs/rpm/${1#rpm-}/kestrune-1.1-1.noarch.rpm" ;;
    rpm-older) echo "$pkgs/rpm/older/kestrune-0.9-1.noarch.rpm" ;;
    *) echo "$pkgs/kestrune_1.1_all.deb" ;;
  esac
}

# Runs the same scenario against a fake-incusd of its own in the daemon's flavour, in the test
# bed's world; for the test user, as the user socket of the user running this stage. The
# scenario is the fault image's name for the fault images.
run_fake() {
  local daemon=$1 user=$2 sc=$3 img=$4 flag=${5:-} id rc=0 t pid dir env settings
  id=$(run_id "$@")
  mapfile -t settings < <(run_env "$img" "$flag")
  case $img in - | @*) img= ;; esac
  # (a socket's path has at most 107 bytes: the directory is named by a checksum of the id)
  dir=$work/fake-$(printf %s "$id" | cksum | cut -d' ' -f1)
  mkdir -p "$dir"
  local args=(--socket "$dir/unix.socket" --daemon "$([ "$daemon" = lxd ] && echo lxd || echo incus)"
    --scenario "$sc")
  env=(INCUS_SOCKET="$dir/unix.socket")
  if [ "$user" = remote ] || [ "$user" = unpinned ]; then
    args+=(--https "$remote/fake.crt" "$remote/fake.key" "$remote/client.crt")
  fi
  if [ "$user" = tb ]; then
    args=(--socket "$dir/unix.socket.user" --daemon "$daemon" --user-project "user-$(id -u)"
      --scenario "$sc")
    env=(-u INCUS_SOCKET INCUS_DIR="$dir")
  fi
  "$fake" "${args[@]}" >"$work/fake-incusd-$id.log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -qxF "fake-incusd listening on ${args[1]}" "$work/fake-incusd-$id.log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "no fake daemon" >"$work/fake-$id.rc"
    return
  fi
  if [ "$user" = remote ] || [ "$user" = unpinned ]; then
    local name port
    name=$([ "$daemon" = cluster ] && echo cluster || echo bed)
    port=$(sed -n 's|^fake-incusd listening on https://127.0.0.1:||p' "$work/fake-incusd-$id.log")
    remote_conf "$dir/conf" "$name" "https://127.0.0.1:$port" \
      "$([ "$user" = remote ] && echo "$remote/fake.crt")"
    env=(-u INCUS_SOCKET INCUS_REMOTE="$name" INCUS_CONF="$dir/conf")
  fi
  t=$(now)
  env "${env[@]}" "${settings[@]}" KESTRUNE_RECORD_DIR="$dir/records" "$bin" \
    --package "$(package "$sc" "$img")" ${img:+--image "$img"} </dev/null >"$work/fake-$id.log" 2>&1 || rc=$?
  echo "$rc" >"$work/fake-$id.rc"
  since "$t" >"$work/fake-$id.time"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Instances of the test bed's daemon $1, as "project/name,status", in every project.
instances() {
  if [ "$1" = cluster ]; then
    INCUS_DIR=$cluster_dir incus list --all-projects --format csv -c ens 2>/dev/null
  elif [ "$1" = incus ]; then
    INCUS_DIR=/var/lib/incus incus list --all-projects --format csv -c ens 2>/dev/null
  else
    LXD_DIR=/var/lib/lxd lxc list --all-projects --format csv -c ens 2>/dev/null
  fi | awk -F, '{print $1 "/" $2 "," $3}'
}

# Removes instances $2 ("project/name" a line) from daemon $1, so that the next runs start clean.
remove_instances() {
  local p n
  while IFS=/ read -r p n; do
    if [ "$1" = cluster ]; then
      INCUS_DIR=$cluster_dir incus delete --force --project "$p" "$n"
    elif [ "$1" = incus ]; then
      INCUS_DIR=/var/lib/incus incus delete --force --project "$p" "$n"
    else
      LXD_DIR=/var/lib/lxd lxc delete --force --project "$p" "$n"
    fi >/dev/null 2>&1 || echo "could not remove $p/$n from $1"
  done <<<"$2"
}

# The daemon's client command, as the tool names it.
client() { if [ "$1" = lxd ]; then echo lxc; else echo incus; fi; }

# The run killed while its container runs, before the run "DAEMON root SCENARIO IMAGE swept":
# a run of the good package on debian/trixie, sent SIGKILL once it runs its first command in the
# container. Its transcript is $work/killed-DAEMON.log; it must have left its container running.
kill_run() {
  local daemon=$1 socket log=$work/killed-$1.log pid name
  socket=$([ "$daemon" = incus ] && echo "$incus_socket" || echo "$lxd_socket")
  : >"$log"
  env INCUS_SOCKET="$socket" KESTRUNE_RECORD_DIR="$(records_dir "$daemon" root swept)" "$bin" \
    --package "$(package good)" --image debian/trixie </dev/null >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1200); do
    grep -q '^\$ ' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  name=$(sed -n 's/^creating \(kestrune-test-[0-9a-f-]*\) with .*/\1/p' "$log")
  if [ -z "$name" ] || ! grep -q '^\$ ' "$log"; then
    failed "$daemon-killed: the run ended before its first command in the container ($log)"
  elif ! instances "$daemon" | grep -qx "default/$name,RUNNING"; then
    failed "$daemon-killed: the killed run's $name is not running on the daemon: $(instances "$daemon" | paste -sd' ')"
  elif ! grep -rqF -- "$name" "$(records_dir "$daemon" root swept)"; then
    failed "$daemon-killed: no record names the killed run's $name"
  else
    echo "$daemon-killed: killed while $name ran its first command; it is left running, and its record"
  fi
}

# Checks a run's real transcript, that none of its instances is left, the wait path it took,
# and compares it with the fake's.
judge() {
  local daemon=$1 user=$2 sc=$3 img=$4 flag=${5:-} id rc names left path expect extra=()
  local outputs=() keep=() swept='' kept='' records created other=fake
  id=$(run_id "$@")
  rc=$(cat "$work/real-$id.rc")
  [ "$flag" = conc ] && [ "$sc" = norepo ] && other=sequential
  case $img in
    -) ;;
    @*) extra+=(--images "${img#@}") ;;
    *) extra+=(--image "$img") ;;
  esac
  [ "$flag" = keep ] && extra+=(--kept "$(client "$daemon")")
  [ "$other" = sequential ] && extra+=(--passed 1)
  [ "$user" = unpinned ] && extra+=(--refused "$UNTRUSTED")
  if [ "$flag" = swept ]; then
    swept=$(sed -n 's/^creating \(kestrune-test-[0-9a-f-]*\) with .*/\1/p' "$work/killed-$daemon.log")
    extra+=(--swept "$swept")
  fi
  if names=$($transcripts check "$sc" "$rc" "$work/real-$id.log" "${extra[@]}" \
    2>"$work/check-$id.err"); then
    echo "$id: as expected (status $rc, $(cat "$work/real-$id.time")s)"
  else
    cat "$work/check-$id.err"
    failed "$id: the real daemon's run (transcript $build/real-daemon/real-$id.log)"
    names=$(sed -n 's/^creating \(kestrune-test-[0-9a-f-]*\) with .*/\1/p' "$work/real-$id.log")
  fi
  created=$names
  if [ "$flag" = keep ]; then
    kept=$(sed -n 's/^kept \(kestrune-test-[0-9a-f-]*\) for inspection; .*/\1/p' "$work/real-$id.log")
    names=$(echo "$names" | grep -vx "${kept:-none}" || true)
  fi
  left=$(instances "$daemon" | awk -F'[/,]' 'NR == FNR { mine[$0]; next } $2 in mine { print $1 "/" $2 }' \
    <(printf '%s\n' "$names" "$swept") -)
  if [ -n "$left" ]; then
    failed "$id: instances left on the daemon: $left"
    remove_instances "$daemon" "$left"
  fi
  # (before the kept container's removal below, whose operations are the client's)
  expect=$([ "$daemon" = lxd ] && echo events || echo long-poll)
  if [ -n "$created" ]; then
    tail -c +"$(($(cat "$work/$id.offset") + 1))" "$work/monitor-$daemon.json" >"$work/monitor-$id.json"
    if path=$(python3 "$repo/scripts/transcripts.py" waitpath "$work/monitor-$id.json" \
      "$work/real-$id.log" --since "$(cat "$work/$id.since")" --until "$(cat "$work/$id.until")" \
      --expect "$expect" 2>&1); then
      echo "$id: wait path: $path"
      echo "$expect" >"$work/real-$id.path"
    else
      failed "$id: $path"
      echo "?" >"$work/real-$id.path"
    fi
    rm -f "$work/monitor-$id.json"
  fi
  if [ -n "$kept" ]; then
    if instances "$daemon" | grep -qx "default/$kept,RUNNING"; then
      echo "$id: $kept is kept, running"
    else
      failed "$id: the kept $kept is not running on the daemon"
    fi
    # The command the run printed removes it.
    local remove
    remove=$(sed -n "s/^kept $kept for inspection; remove it with: //p" "$work/real-$id.log")
    if [ "$remove" = "$(client "$daemon") delete --force $kept" ] &&
      INCUS_DIR=/var/lib/incus LXD_DIR=/var/lib/lxd $remove >"$work/remove-$id.log" 2>&1 &&
      ! instances "$daemon" | grep -q "/$kept,"; then
      echo "$id: removed with: $remove"
    else
      failed "$id: the kept $kept could not be removed with: $remove ($(cat "$work/remove-$id.log" 2>/dev/null))"
    fi
  fi
  # No record names its containers any more, the kept one included.
  records=$(records_dir "$daemon" "$user" "$flag")
  for n in $names $swept $kept; do
    ! grep -rqF -- "$n" "$records" 2>/dev/null || failed "$id: a record in $records still names $n"
  done
  if [ "$daemon" = cluster ] && [ "$user" = root ] && [ -n "$created" ]; then
    local placed
    if placed=$(python3 "$repo/scripts/transcripts.py" locations "$work/monitor-cluster.json" \
      "$work/real-$id.log" 2>&1); then
      if grep -q ' m2$' <<<"$placed"; then
        echo "$id: placed by the cluster: $(paste -sd' ' <<<"$placed")"
      else
        failed "$id: no instance placed on m2: $(paste -sd' ' <<<"$placed")"
      fi
    else
      failed "$id: $placed"
    fi
  fi
  if [ "$(cat "$work/fake-$id.rc")" = "no fake daemon" ]; then
    failed "$id: the fake daemon did not start: $(tail -n 1 "$work/fake-incusd-$id.log")"
    return
  fi
  [ "$sc" = nodns ] && keep=(--keep-network-wait)
  # The package manager's own output is compared too on the RPM images.
  case $sc in rpm-*) outputs=(--outputs "$(case $img in opensuse/*) echo zypper ;; *) echo dnf ;; esac)") ;; esac
  [ -z "$swept" ] || keep+=(--swept)
  if $transcripts compare "${keep[@]}" "${outputs[@]}" "$work/real-$id.log" "$work/fake-$id.log"; then
    echo "$id: the $other run's transcript matches (status $(cat "$work/fake-$id.rc"), $(cat "$work/fake-$id.time")s)"
  else
    failed "$id: the real and the $other run's transcripts differ"
  fi
  [ "$(cat "$work/fake-$id.rc")" = "$rc" ] || failed "$id: status $rc on the real daemon, $(cat "$work/fake-$id.rc") on the $other run"
}

# One run: the real daemon, the fake, and the judgement, printed at once when it is done.
one_run() {
  local id
  id=$(run_id "$@")
  run_real "$@"
  if [ "${5:-}" = conc ] && [ "$3" = norepo ]; then
    side=fake run_real "$@"  # the fake's world fails every image alike: compared with the real
  else
    run_fake "$@"
  fi
  judge "$@" >"$work/judge-$id.txt" 2>&1
  cat "$work/judge-$id.txt"
}

# The runs on each daemon as root, in two lanes that go on side by side, each in its order; a
# "swept" run comes right after a run of its own lane that is killed while its container runs. Each .deb rootfs (bookworm: debian/bookworm,
# ubuntu/jammy; trixie: debian/trixie, ubuntu/noble) and each RPM world (dnf 4, dnf5's command
# line, yum with systemd 219, zypper) meets the packages where they differ. A run waits for
# the tool's own watch of the service most of its time, so that lanes cost little processor.
lane1=(
  "good -"
  "good - conc"
  "rpm-good -"
  "broken debian/trixie"
  "conffile @debian/bookworm,debian/trixie"
  "norepo debian/bookworm/norepo swept"
  "broken debian/bookworm keep"
)
lane2=(
  "rpm-broken fedora/44"
  "rpm-stale-broken fedora/44"
  "rpm-broken centos/7"
  "rpm-stale-broken centos/7"
  "rpm-good amazonlinux/2"
  "norepo debian/bookworm/norepo"
  "badkey debian/bookworm/badkey"
  "badkey fedora/39/badkey"
  "badkey opensuse/15.5/badkey"
  "rpm-good opensuse/16.0"
  "rpm-broken opensuse/16.0"
  "crash debian/trixie"
  "same debian/bookworm"
  "stale debian/trixie"
  "stale-broken debian/bookworm"
  "older debian/trixie"
  "postinst-fail debian/bookworm"
  "rpm-older fedora/44"
)
# On Incus as the test user, in a lane of their own.
user_lane=("good debian/trixie" "broken debian/bookworm" "rpm-good fedora/44" "rpm-broken centos/7")
# On Incus through the remote, in a lane of their own, and a run side by side whose second image
# fails; on the cluster, in a lane of its own: "USER SCENARIO IMAGE [FLAG]".
remote_lane=(
  "remote good -"
  "remote broken debian/trixie"
  "unpinned good -"
  "unpinned broken debian/trixie"
  "remote good - conc"
  "root norepo @debian/trixie,debian/bookworm/norepo,debian/bookworm,ubuntu/noble conc"
)
cluster_lane=("root good debian/trixie" "root good - conc" "remote good debian/bookworm")

# Whether the run with id $1 is one of those asked for.
selected() { [[ $1 =~ ${KESTRUNE_REAL_DAEMON_RUNS:-.} ]]; }
background=()
for r in "incus root nodns debian/bookworm/nodns" "lxd root nodns debian/bookworm/nodns"; do
  # shellcheck disable=SC2086
  if selected "$(run_id $r)"; then background+=("$r"); fi
done
# Each run as "LANE DAEMON USER SCENARIO IMAGE [FLAG]".
runs=()
add_run() {  # LANE DAEMON USER SCENARIO IMAGE [FLAG]
  local lane=$1
  shift
  if selected "$(run_id "$@")"; then runs+=("$lane $*"); fi
}
for daemon in incus lxd; do
  # shellcheck disable=SC2086
  for s in "${lane1[@]}"; do add_run "$daemon-1" $daemon root $s; done
  # shellcheck disable=SC2086
  for s in "${lane2[@]}"; do add_run "$daemon-2" $daemon root $s; done
done
# shellcheck disable=SC2086
for s in "${user_lane[@]}"; do add_run incus-tb incus tb $s; done
# shellcheck disable=SC2086
for s in "${remote_lane[@]}"; do add_run incus-remote incus $s; done
# shellcheck disable=SC2086
for s in "${cluster_lane[@]}"; do add_run cluster cluster $s; done
lanes=()
for r in "${runs[@]}"; do
  case " ${lanes[*]} " in *" ${r%% *} "*) ;; *) lanes+=("${r%% *}") ;; esac
done

# The test bed's cluster, for the cluster's lane: its member m1's socket, HTTPS address and
# certificate; a filler instance on m1, so that the cluster places the next instance on m2; the
# stage's client certificate trusted, and the remote "cluster" written for it.
eval "$(env -u INCUS_SOCKET bash "$harness/cluster.sh" env)"
cluster_socket=$INCUS_SOCKET
cluster_dir=$(dirname "$cluster_socket")
unset INCUS_SOCKET
cluster_setup() {
  local t
  t=$(now)
  cluster_up=1
  env -u INCUS_SOCKET bash "$harness/cluster.sh" up >"$work/cluster-up.log" 2>&1 || return 1
  INCUS_DIR=$cluster_dir incus monitor --all-projects --type=logging --type=operation \
    --type=lifecycle --format=json >"$work/monitor-cluster.json" 2>&1 &
  monitors+=($!)
  for _ in $(seq 100); do [ -s "$work/monitor-cluster.json" ] && break; sleep 0.05; done
  INCUS_DIR=$cluster_dir incus create images:debian/bookworm kestrune-filler --target m1 \
    >"$work/cluster-filler.log" 2>&1 || return 1
  INCUS_DIR=$cluster_dir incus config trust add-certificate "$remote/client.crt" \
    --name kestrune-stage >>"$work/cluster-up.log" 2>&1 || return 1
  remote_conf "$work/conf-cluster" cluster "$KESTRUNE_CLUSTER_ADDR" "$KESTRUNE_CLUSTER_CERT"
  echo "== real daemon: the test bed's cluster is up ($(INCUS_DIR=$cluster_dir incus cluster list \
    --format csv -c n | paste -sd' ')), a filler instance on m1, in $(since "$t")s"
}
cluster_down() {
  env -u INCUS_SOCKET bash "$harness/cluster.sh" down >"$work/cluster-down.log" 2>&1 ||
    failed "cluster.sh down (log: $build/real-daemon/cluster-down.log)"
  cluster_up=
}
case " ${lanes[*]} " in
  *" cluster "*)
    if ! cluster_setup; then
      failed "the test bed's cluster could not be set up (logs: $build/real-daemon/cluster-*.log)"
      lanes=("${lanes[@]/cluster/}")
    fi
    ;;
esac

# The status line on a terminal: one run on Incus with standard error on a pseudo-terminal, on an
# image whose cached copy is dropped first, so that the daemon downloads and unpacks it. The run
# must pass and the terminal must have shown the line (the service watch alone runs for seconds);
# whether the daemon's own progress texts showed depends on whether the create took more than a
# second, so that is reported, not required.
terminal_run() {
  local img=ubuntu/noble out=$work/terminal.out tty=$work/terminal.tty rc=0 frames progress
  incus --project default image list --format json | python3 -c '
import json, sys
for image in json.load(sys.stdin):
    if image.get("cached") and (image.get("update_source") or {}).get("alias") == sys.argv[1]:
        print(image["fingerprint"])' "$img" | while read -r fp; do
    incus --project default image delete "$fp" || true
  done
  INCUS_SOCKET=$incus_socket KESTRUNE_RECORD_DIR=$(records_dir incus root) TERM=xterm script -qec \
    "$bin --package $(package good) --image $img >$out" "$tty" </dev/null >/dev/null || rc=$?
  frames=$(grep -o $'\033\\[K' "$tty" | wc -l)
  progress=$(tr '\r' '\n' <"$tty" | grep -oE '(rootfs|Unpacking image)[^[:cntrl:]]*' | tail -n 2 |
    tr '\n' ';' || true)
  if [ "$rc" -ne 0 ]; then
    failed "terminal run: exit status $rc (transcript $out)"
  elif [ "$frames" -eq 0 ]; then
    failed "terminal run: no status line on the terminal ($tty)"
  else
    echo "terminal run: passed; the status line drawn or cleared $frames times; the daemon's progress texts: ${progress:-none shown (the create took less than a second)}"
  fi
}

# The runs of lane $1, one after another.
lane() {
  local r
  for r in "${runs[@]}"; do
    [ "${r%% *}" = "$1" ] || continue
    r=${r#* }
    # shellcheck disable=SC2086
    case $r in
      *swept) kill_run "${r%% *}"; one_run $r ;;
      *) one_run $r ;;
    esac
  done
}

echo "== real daemon: ${#runs[@]} runs in ${#lanes[@]} lanes side by side (${lanes[*]}); nodns on both daemons in the background (about 4.5 minutes)"
stage=$(now)
pids=()
for r in "${background[@]}"; do  # the fake's run waits as long as the real one
  # shellcheck disable=SC2086
  run_real $r &
  pids+=($!)
  # shellcheck disable=SC2086
  run_fake $r &
  pids+=($!)
done
lane_pids=()
for l in "${lanes[@]}"; do
  lane "$l" &
  lane_pids+=($!)
done
for pid in "${lane_pids[@]}"; do wait "$pid" || failed "a lane of runs ended early"; done
if [ -n "$cluster_up" ]; then
  left=$(instances cluster | grep -v '^default/kestrune-filler,' || true)
  [ -z "$left" ] || failed "instances left on the cluster: $(paste -sd' ' <<<"$left")"
  cluster_down
fi

if selected terminal; then
  echo "== real daemon: the status line on a terminal (Incus, the image downloaded anew)"
  terminal_run
fi

if [ "${KESTRUNE_REAL_DAEMON_BENCH:-1}" != 0 ]; then
  echo "== benchmark: the fake daemon, Incus and LXD, each with its own client (while nodns waits)"
  "$repo/$build/bench/bench" --incus "$incus_socket" --lxd "$lxd_socket" --user "$tb_user" \
    --push-mib 200,1024 --capture-mib 100 || failed "the benchmark"
fi

for pid in "${pids[@]}"; do wait "$pid" || true; done
for r in "${background[@]}"; do
  # shellcheck disable=SC2086
  judge $r
done

# These create test instances of their own, so they wait until no run is judged by what it left.
if [ "${KESTRUNE_REAL_DAEMON_BENCH:-1}" != 0 ]; then
  echo "== benchmark: the four .deb images one at a time and four at once, on each daemon"
  "$repo/$build/bench/bench" --side-by-side --incus "$incus_socket" --lxd "$lxd_socket" \
    --package "$(package good)" --no-client || failed "the side-by-side benchmark"
  echo "== benchmark: Exec and Push through the remote, beside incus exec and incus file push"
  env -u INCUS_SOCKET INCUS_CONF="$work/conf-remote" "$repo/$build/bench/bench" --remote bed \
    --push-mib 200 --capture-mib 100 || failed "the remote benchmark"
fi
stop_monitors
for daemon in incus lxd; do  # the containers of images whose sections were never shown too
  left=$(instances "$daemon" | grep '/kestrune-test-' || true)
  [ -z "$left" ] || failed "test instances left on $daemon at the end: $(paste -sd' ' <<<"$left")"
done
for dir in "$work"/records*; do
  [ -z "$(ls -A "$dir" 2>/dev/null)" ] || failed "records left in $dir: $(ls -A "$dir" | paste -sd' ')"
done

echo "== real daemon: wall times"
printf '%-56s %8s %8s %6s  %s\n' run real fake status "wait path"
for r in "${runs[@]#* }" "${background[@]}"; do
  # shellcheck disable=SC2086
  id=$(run_id $r)
  printf '%-56s %7ss %7ss %6s  %s\n' "$id" "$(cat "$work/real-$id.time")" \
    "$(cat "$work/fake-$id.time" 2>/dev/null || echo -)" "$(cat "$work/real-$id.rc")" \
    "$(cat "$work/real-$id.path" 2>/dev/null || echo -)"
done
echo "stage: $(since "$stage")s (transcripts in $build/real-daemon/)"
if [ -s "$work/failures" ]; then
  mapfile -t failures <"$work/failures"
  echo "== real-daemon stage FAILED:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "== real-daemon stage passed"
