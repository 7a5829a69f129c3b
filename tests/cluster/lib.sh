# shellcheck shell=bash
# What the cluster tests share: each runs its own cluster through tools/cluster
# in a state folder of its own (so tests run side by side), with the programs
# of the build under test (CLUSTER_BUILD), and takes it down on every way out.
# A test that cannot run here (not root, no namespaces) exits 77 with its
# reason, which CTest reports as skipped.
set -euo pipefail

TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
CLUSTER=$TOP/tools/cluster

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || skip "needs root: tools/cluster makes namespaces and runs an rpcbind per node"
unshare --net --mount --uts --pid --fork true 2>/dev/null ||
  skip "this machine does not give root new namespaces"
for t in nft rpcbind nsenter; do
  command -v "$t" >/dev/null || skip "$t is not installed (tools/prereq installs it)"
done
[ -n "${CLUSTER_BUILD:-}" ] || fail "CLUSTER_BUILD must name the build under test"
NDOP=${NDOP:-$CLUSTER_BUILD/tests/cluster/ndop}

STATE=$(mktemp -d /tmp/cluster-test.XXXXXX)
cleanup() {
  "$CLUSTER" --state "$STATE" down >/dev/null 2>&1 || true
  rm -rf "$STATE"
}
trap cleanup EXIT

cl() { "$CLUSTER" --state "$STATE" "$@"; }

# check WHAT GOT WANT
check() {
  [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"
}

# wait_for SECONDS CMD...: polls CMD every 0.1 s until it succeeds.
wait_for() {
  local secs=$1 i
  shift
  for ((i = 0; i < secs * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# records NODE PROC: the procedure names the node's shared-disk daemon received,
# with their minor or path, one per line ("enable 7", "unlink /netdisk/rdsk/nd1").
records() {
  sed -n 's/.* name=\([a-z]*\) .* minor=\([0-9]*\) path=\([^ ]*\) .*/\1 \2 \3/p' \
    "$STATE/$1/ndsd.record" | awk -v p="$2" '$1 == p { print $1, ($3 != "" ? $3 : $2) }'
}

# running PID: PID is a live process (a zombie, which only waits for its
# parent to collect it, is not).
running() {
  local st
  st=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  st=${st##*) }
  [ "${st%% *}" != Z ]
}

# down_and_check: takes the cluster down and checks that every process,
# namespace and rule of it is gone. A namespace's inode number names it only
# while it exists (a freed one is soon another test's), so the processes in
# the cluster's namespaces are listed before down; after it none of them may
# be left, nor any process that names the state folder (the nodes' and the
# hub's processes 1 do), nor the state's record of a cluster.
down_and_check() {
  local f pid ns inner live=() before
  for f in "$STATE"/node*/init.pid "$STATE/hub.pid"; do
    [ -e "$f" ] || continue
    pid=$(cat "$f")
    case $f in */hub.pid) inner=$(cat "$STATE/hub.netns") ;; *) inner=$(cat "${f%/init.pid}/netns") ;; esac
    if [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$inner" ]; then live+=("$inner"); fi
  done
  before=""
  for ns in "${live[@]}"; do
    for f in /proc/[0-9]*; do
      [ "$(readlink "$f/ns/net" 2>/dev/null)" != "$ns" ] || before+=" ${f#/proc/}"
    done
  done
  cl down >/dev/null 2>&1 || true
  for pid in $before; do
    ! running "$pid" || fail "process $pid of the cluster is still alive after down"
  done
  check_nothing_left
}

# check_nothing_left: after down, no record of a cluster in the state and no
# process that names the state folder. A process caught in the middle of its
# exit (its command line still readable for a moment) is given a second to
# finish; one that is still there after that has outlived down.
check_nothing_left() {
  local f pid cmd i
  [ ! -e "$STATE/cluster.env" ] || fail "cluster.env is still there after down"
  for f in /proc/[0-9]*/cmdline; do
    cmd=$(tr '\0' ' ' 2>/dev/null <"$f") || continue
    case $cmd in *"$STATE"*) ;; *) continue ;; esac
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    for ((i = 0; i < 20; i++)); do
      running "$pid" || break
      sleep 0.05
    done
    ! running "$pid" || fail "process $pid is still there after down: $cmd"
  done
}
