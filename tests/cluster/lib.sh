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

# Every process, namespace and rule of the cluster is gone: its recorded pids
# are dead and no process is left in any of its network namespaces.
check_nothing_left() {
  local f pid ns p
  [ ! -e "$STATE/cluster.env" ] || fail "cluster.env is still there after down"
  for f in "$STATE"/node*/pids/* "$STATE"/node*/init.pid "$STATE/hub.pid"; do
    [ -e "$f" ] || continue
    pid=$(cat "$f")
    ! kill -0 "$pid" 2>/dev/null || fail "process $pid ($f) is still alive"
  done
  # shellcheck disable=SC2013 # one inode name a line, no blanks
  for ns in $(cat "$STATE"/node*/netns "$STATE/hub.netns" 2>/dev/null); do
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/ns/net" 2>/dev/null)" != "$ns" ] ||
        fail "process ${p#/proc/} is still in the network namespace $ns"
    done
  done
}
