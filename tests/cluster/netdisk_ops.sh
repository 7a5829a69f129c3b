#!/usr/bin/env bash
# Three nodes: the netdisk operations issued on one node act on every node
# that is up, through each node's own shared-disk daemon over the bridge, and
# each daemon records what it received; the membership view set through
# tools/cluster decides which nodes are up, on every node alike.
. "$(dirname "$0")/lib.sh"

cl up 3 >/dev/null
ROW="NETDISK:nd1:1:node0,node1,node2:/dev/rdsk/c1t0d0s0:nd1log::::0001:1:0600:0:3"

# add: the row goes into the issuing node's CCD through its CCD daemon, the
# change is announced in its system log; no shared-disk daemon is asked.
out=$(cl run node0 "$NDOP" add "$ROW")
check "add" "$out" "result=0 pair=0,0"
grep -q 'proc=3 .*row=nd1:1:node0,node1,node2:' "$STATE/node0/ccdd.record" ||
  fail "node0's CCD daemon got no add_unique of nd1"
# The log receiver writes what it got a moment after it was sent.
wait_for 5 grep -q 'Netdisk devices have changed' "$STATE/node0/log" ||
  fail "no announcement in node0's log"
! grep -q 'Netdisk devices have changed' "$STATE/node1/log" || fail "node1 announced node0's change"
for n in node0 node1 node2; do
  [ ! -s "$STATE/$n/ndsd.record" ] || fail "$n's shared-disk daemon was asked during add"
done

# enable and disable, issued on two different nodes, reach all three daemons.
check "enable" "$(cl run node0 "$NDOP" enable 1)" "result=0 pair=0,0"
check "disable" "$(cl run node2 "$NDOP" disable 1)" "result=0 pair=0,0"
for n in node0 node1 node2; do
  check "$n enable" "$(records "$n" enable)" "enable 1"
  check "$n disable" "$(records "$n" disable)" "disable 1"
  grep -q "^node=$n proc=5 " "$STATE/$n/ndsd.record" || fail "$n's daemon did not see its own name"
done

# verbose: every up node's link for the device's one path.
out=$(cl run node1 "$NDOP" verbose "$ROW")
check "verbose" "$out" "result=0 pair=0,0
link.0=/dev/rdsk/c1t0d0s0@node0
link.1=/dev/rdsk/c1t0d0s0@node1
link.2=/dev/rdsk/c1t0d0s0@node2"

# dest: the up nodes of the row's list, in its order, and this node's path.
ROW2="NETDISK:nd2:2:node2,node0:/dev/rdsk/a0s0,/dev/rdsk/b0s0:nd2log::::0001:2:0600:0:3"
check "dest" "$(cl run node0 "$NDOP" dest "$ROW2")" "result=0 pair=0,0
dest=2,0
dest_path=/dev/rdsk/b0s0"

# A node leaves the view: every node sees it, and no operation asks it.
cl members leave node1
for n in node0 node1 node2; do
  check "hosts on $n" "$(cl run "$n" "$NDOP" hosts)" "result=0 pair=0,0
up=0,2"
done
check "enable without node1" "$(cl run node2 "$NDOP" enable 5)" "result=0 pair=0,0"
check "node1 enable" "$(records node1 enable)" "enable 1"
check "node2 enable" "$(records node2 enable)" "enable 1
enable 5"
cl members set node0 node1
check "dest without node2" "$(cl run node0 "$NDOP" dest "$ROW2")" "result=0 pair=0,0
dest=0
dest_path=/dev/rdsk/b0s0"
cl members set node0 node1 node2

# A reconfiguration in progress, and over: every node's membership client
# reads the same state (8: a waiting CCD client keeps waiting; 9: it goes on).
for want in "on 8" "off 9"; do
  cl members reconfig "${want% *}"
  for n in node0 node1 node2; do
    check "state on $n, reconfig ${want% *}" "$(cl run "$n" "$NDOP" state)" "state=${want#* }
result=0 pair=0,0"
  done
done

# change: disabled everywhere, the row replaced, enabled everywhere; the
# device node is unlinked on every node (node1 had one; the others answer 2,
# which does not fail the operation).
mkdir -p "$STATE/node1/disk/node1/netdisk/rdsk"
: >"$STATE/node1/disk/node1/netdisk/rdsk/nd1"
ROW1B="NETDISK:nd1:1:node1,node0:/dev/rdsk/c2t0d0s0,/dev/rdsk/c3t0d0s0:nd1log::::0001:1:0600:0:3"
check "change" "$(cl run node0 "$NDOP" change "$ROW1B")" "result=0 pair=18,2"
[ ! -e "$STATE/node1/disk/node1/netdisk/rdsk/nd1" ] || fail "node1's device node is still there"
for n in node0 node1 node2; do
  check "$n after change" "$(records "$n" disable; records "$n" unlink)" "disable 1
disable 1
unlink /netdisk/rdsk/nd1"
  check "$n enable after change" "$(records "$n" enable | tail -n 1)" "enable 1"
done
grep -q 'proc=3 .*row=nd1:1:node1,node0:' "$STATE/node0/ccdd.record" || fail "no new row for nd1"

# delete: every up node asked to unlink, all answering 2.
check "delete" "$(cl run node0 "$NDOP" delete nd1)" "result=0 pair=18,2"
for n in node0 node1 node2; do
  check "$n unlinks" "$(records "$n" unlink | wc -l)" 2
done
check "vrel after delete" "$(cl run node0 vrel 0 nd1)" ""
wait_for 5 grep -q 'QUAMcluster.vrel.3010' "$STATE/node0/log" ||
  fail "vrel logged no 3010 for a deleted device"

# restore: through the issuing node's CCD daemon only.
before=$(cat "$STATE"/node*/ndsd.record | wc -l)
out=$(cl run node0 "$NDOP" restore "nd9:9:node0:/dev/rdsk/c9t0d0s0:nd9log::::0001:1:0600:0:3") || true
grep -q 'proc=16 ' "$STATE/node0/ccdd.record" || fail "no restore reached node0's CCD daemon ($out)"
check "daemons asked by restore" "$(cat "$STATE"/node*/ndsd.record | wc -l)" "$before"
echo "ok"
