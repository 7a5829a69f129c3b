#!/usr/bin/env bash
# The production membership daemon on a test cluster (tools/cluster, corosync
# on every node), as root:
#   cluster_membership_test.sh TOP BUILD three|eight
# three: every node gives the same members; a node killed, then partitioned
#   away and healed: every other node's answer changes within corosync's
#   detection time (printed) and passes through the transition state (3);
#   the node cut off sees itself without quorum (5, no node up); the netdisk
#   operations (tests/cluster/ndop) act on exactly the nodes that are up as
#   the issuing node sees them.
# eight: the same members on all 8; an even 4/4 split: exactly the half with
#   node0 keeps quorum (the tie-breaker); healed; a node killed.
# Exit 77 (skipped) when this machine cannot run the cluster. The cluster is
# brought down however the test ends.
set -euo pipefail
top=$1
build=$2
scenario=$3

skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "needs root (tools/cluster makes namespaces)"
command -v corosync >/dev/null || skip "corosync is not installed (tools/prereq installs it)"
unshare --net --mount true 2>/dev/null || skip "cannot make namespaces here"

# A build missing a program would be reconfigured by tools/cluster: refuse.
for f in cmd/clustd/clustd cmd/clustd/clustd_watch cmd/vrel/vrel tools/ndadd tools/ccdfile \
  standins/ccdd/ccdd standins/ndsd/ndsd tests/cluster/ndop; do
  [ -x "$build/$f" ] || { echo "FAILED: $build/$f is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/clustd-cluster.XXXXXX")
cluster() { "$top/tools/cluster" --state "$work/state" --build "$build" "$@"; }
finish() {
  local rc=$?
  if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
    for f in "$work"/state/node*/out/clustd "$work"/state/node*/out/corosync; do
      [ -e "$f" ] && { echo "--- $f"; tail -n 15 "$f"; }
    done
  fi
  cluster down >/dev/null 2>&1 || true
  rm -rf "$work"
  exit "$rc"
}
trap finish EXIT
mkdir -p "$work/state"
watch=$build/cmd/clustd/clustd_watch
ndop=$build/tests/cluster/ndop

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

now_ms() { date +%s%3N; }

# expect MS "STATE MASK_A MASK_B" NODE...: every node's daemon answers exactly
# that within MS milliseconds; each node's changes go to $work/NODE.watch.
expect() {
  local ms=$1 want=$2 node pids=() rc=0
  shift 2
  for node in "$@"; do
    cluster run "$node" "$watch" c1 --interval-ms 20 --for-ms "$ms" \
      --until "${want// /,}" >"$work/$node.watch" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  if [ "$rc" != 0 ]; then
    for node in "$@"; do echo "$node:"; cat "$work/$node.watch"; done
    fail "not every node of $* answered '$want' within $ms ms"
  fi
}

# changed_after T0 NODE: milliseconds from T0 to the node's first answer that
# differs from its first one; fails unless the transition state 3 was among
# its answers.
changed_after() {
  local t0=$1 node=$2 first t
  first=$(head -n 1 "$work/$node.watch" | cut -d' ' -f2-)
  t=$(awk -v f="$first" '{ s = $2 " " $3 " " $4 } s != f { print $1; exit }' "$work/$node.watch")
  [ -n "$t" ] || fail "$node: the answer never changed"
  awk '$2 == 3 { found = 1 } END { exit !found }' "$work/$node.watch" ||
    fail "$node: no transition state (3) between the answers: $(cat "$work/$node.watch")"
  echo $((t - t0))
}

# fault NAME "STATE A B" NODES... -- CMD...: starts watchers on NODES, runs
# CMD, waits for every watcher to see the new answer, and prints how long each
# node took to change.
fault() {
  local name=$1 want=$2 nodes=() node pids=() t0 rc=0 worst=0 d
  shift 2
  while [ "$1" != -- ]; do nodes+=("$1"); shift; done
  shift
  for node in "${nodes[@]}"; do
    cluster run "$node" "$watch" c1 --interval-ms 20 --for-ms 30000 \
      --until "${want// /,}" >"$work/$node.watch" 2>&1 &
    pids+=($!)
  done
  sleep 1  # every watcher has its first answer
  t0=$(now_ms)
  "$@" >/dev/null
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  [ "$rc" = 0 ] || {
    for node in "${nodes[@]}"; do echo "$node:"; cat "$work/$node.watch"; done
    fail "$name: not every node answered '$want'"
  }
  for node in "${nodes[@]}"; do
    d=$(changed_after "$t0" "$node")
    [ "$d" -gt "$worst" ] && worst=$d
  done
  echo "$name: every node's answer changed within $worst ms"
}

# ndop_on NODE WANT ARGS...: the netdisk operation on NODE prints WANT.
ndop_on() {
  local node=$1 want=$2 out
  shift 2
  out=$(cluster run "$node" "$ndop" "$@" 2>&1) || true
  [ "$out" = "$want" ] || fail "ndop $* on $node: got [$out], want [$want]"
}

# enables NODE MINOR: how many enable requests for MINOR NODE's shared-disk
# daemon received.
enables() {
  grep -c "name=enable .*minor=$2 " "$work/state/$1/ndsd.record" || true
}

case $scenario in
  three)
    cluster up 3 --clustd production
    expect 30000 "9 7 7" node0 node1 node2
    echo "3 nodes: the same members on every node"
    fault "node2 killed" "9 3 3" node0 node1 -- cluster kill node2
    cluster start node2
    expect 30000 "9 7 7" node0 node1 node2
    fault "node2 partitioned" "9 3 3" node0 node1 -- cluster partition node0 node1 / node2
    expect 10000 "5 4 0" node2
    echo "node2 alone: without quorum, no node up"
    ndop_on node0 "result=0 pair=0,0
up=0,1" hosts
    ndop_on node2 "result=0 pair=0,0
up=" hosts
    ndop_on node0 "result=0 pair=0,0" enable 7
    for n in node0 node1 node2; do
      want=1
      [ "$n" = node2 ] && want=0
      [ "$(enables "$n" 7)" = "$want" ] || fail "$n's daemon got $(enables "$n" 7) enables of 7"
    done
    echo "netdisk operations during the partition: node0 and node1 asked, node2 not"
    fault "healed" "9 7 7" node0 node1 node2 -- cluster heal
    ndop_on node2 "result=0 pair=0,0" enable 8
    for n in node0 node1 node2; do
      [ "$(enables "$n" 8)" = 1 ] || fail "$n's daemon got $(enables "$n" 8) enables of 8"
    done
    echo "netdisk operations after the heal: every node asked"
    ;;
  eight)
    cluster up 8 --clustd production
    all=(node0 node1 node2 node3 node4 node5 node6 node7)
    expect 60000 "9 ff ff" "${all[@]}"
    echo "8 nodes: the same members on every node"
    fault "4/4 split" "9 f f" node0 node1 node2 node3 -- \
      cluster partition node0 node1 node2 node3 / node4 node5 node6 node7
    expect 10000 "5 f0 0" node4 node5 node6 node7
    echo "4/4 split: the half with node0 keeps quorum, the other has none"
    fault "healed" "9 ff ff" "${all[@]}" -- cluster heal
    fault "node7 killed" "9 7f 7f" node0 node1 node2 node3 node4 node5 node6 -- \
      cluster kill node7
    ;;
  *) fail "unknown scenario $scenario" ;;
esac
echo "passed"
