#!/usr/bin/env bash
# Faults on three nodes while node0 enables a device everywhere: node1's
# shared-disk daemon killed in the middle of the call, node2 cut off by a
# partition in the middle of the call, node1 rebooted. Each ends with the
# documented pair on node0, within the shared-disk client's time-out, and
# never asks a node after the first that failed.
. "$(dirname "$0")/lib.sh"

cl up 3 >/dev/null
seconds() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds)" 'BEGIN { printf "%d", b - a }'; }

# slow NODE MS: the node's shared-disk daemon answers enable after MS ms.
slow() {
  echo "answer * enable delay=$2" >"$STATE/$1/ndsd.script"
  cl kill "$1" ndsd
  cl start "$1" ndsd
}
has_record() { records "$1" enable | grep -qx "enable $2"; }

# No call waits longer than the shared-disk client's time-out of 25 s (and
# its creation); over UDP a dead daemon is only noticed at the next
# retransmission.
LIMIT=30

# 1. The daemon dies while node0 waits for its answer: the call fails.
slow node1 3000
t0=$(seconds)
cl run node0 "$NDOP" enable 7 >"$STATE/out1" &
bg=$!
wait_for 10 has_record node1 7 || fail "node1's daemon never got enable 7"
cl kill node1 ndsd
wait "$bg" || true
took=$(elapsed "$t0")
[ "$took" -lt "$LIMIT" ] || fail "enable with a killed daemon took $took s"
echo "enable with node1's daemon killed: $took s"
check "enable, node1's daemon killed" "$(cat "$STATE/out1")" "result=-1 pair=22,1"
has_record node0 7 || fail "node0 was not asked"
! has_record node2 7 || fail "node2 was asked after node1 failed"
: >"$STATE/node1/ndsd.script"
cl start node1 ndsd

# 2. node2 is cut off after it got the request: its answer never comes, and
# the call fails when the client's 25 s time-out passes, not later.
slow node2 2000
t0=$(seconds)
cl run node0 "$NDOP" enable 8 >"$STATE/out2" &
bg=$!
wait_for 10 has_record node2 8 || fail "node2's daemon never got enable 8"
cl partition node2 / node0 node1
wait "$bg" || true
took=$(elapsed "$t0")
if [ "$took" -lt 20 ] || [ "$took" -gt "$LIMIT" ]; then
  fail "enable across a partition took $took s, not about 25"
fi
echo "enable with node2 cut off: $took s"
check "enable, node2 cut off" "$(cat "$STATE/out2")" "result=-1 pair=22,1"
cl heal
check "enable after heal" "$(cl run node0 "$NDOP" enable 8)" "result=0 pair=0,0"

# 3. node1 reboots: while it is down, the call fails at node1 (its address
# refuses); delete still asks every up node; once node1 is started
# again everything works on all three.
cl run node0 ndadd "NETDISK:nd1:1:node0,node1,node2:/dev/rdsk/c1t0d0s0:nd1log::::0001:1:0600:0:3" \
  >/dev/null
cl kill node1
status=$(cl status | grep '^node1 ')
case $status in "node1 down "*) ;; *) fail "status while node1 is down: $status" ;; esac
t0=$(seconds)
check "enable, node1 down" "$(cl run node0 "$NDOP" enable 9)" "result=-1 pair=22,1"
took=$(elapsed "$t0")
[ "$took" -lt "$LIMIT" ] || fail "enable with node1 down took $took s"
echo "enable with node1 down: $took s"
! has_record node2 9 || fail "node2 was asked after node1 failed"
# node1's answer 1 (no client) fails the delete; node2's later answer 2 is the
# pair left.
check "delete, node1 down" "$(cl run node0 "$NDOP" delete nd1)" "result=-1 pair=18,2"
check "node2 asked by delete" "$(records node2 unlink)" "unlink /netdisk/rdsk/nd1"
cl start node1
check "enable after reboot" "$(cl run node0 "$NDOP" enable 9)" "result=0 pair=0,0"
for n in node0 node1 node2; do has_record "$n" 9 || fail "$n got no enable 9 after the reboot"; done
# 4. change cannot disable the device on node1: nothing is replaced, and the
# device is still enabled again on every up node (change promises that
# whatever went before).
echo "answer node1 disable status=1" >"$STATE/node1/ndsd.script"
cl kill node1 ndsd
cl start node1 ndsd
ROW="NETDISK:nd1:1:node0,node1,node2:/dev/rdsk/c1t0d0s0:nd1log::::0001:1:0600:0:3"
cl run node0 ndadd "$ROW" >/dev/null
unlinks=$(cat "$STATE"/node*/ndsd.record | grep -c ' name=unlink ' || true)
check "change, node1 refuses disable" "$(cl run node0 "$NDOP" change "$ROW")" "result=-1 pair=21,1"
check "node2 disables" "$(records node2 disable)" ""
check "unlinks during the failed change" \
  "$(cat "$STATE"/node*/ndsd.record | grep -c ' name=unlink ' || true)" "$unlinks"
for n in node0 node1 node2; do
  check "$n enabled again" "$(records "$n" enable | tail -n 1)" "enable 1"
done
echo "ok"
