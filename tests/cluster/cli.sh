#!/usr/bin/env bash
# tools/cluster itself: bad input gets a clear message and a non-zero status
# and leaves nothing made; the commands on a running cluster (run, kill,
# start, partition, heal, logs, ccdfile); `down` leaves no process,
# namespace, link or rule behind, also after an `up` that was killed.
. "$(dirname "$0")/lib.sh"

# expect_fail STATUS TEXT CMD...: CMD fails with STATUS, saying TEXT.
expect_fail() {
  local want=$1 text=$2 got=0 err
  shift 2
  err=$("$@" 2>&1 >/dev/null) || got=$?
  [ "$got" = "$want" ] || fail "$*: status $got, want $want ($err)"
  case $err in *"$text"*) ;; *) fail "$*: said [$err], want [$text]" ;; esac
}
links_before=$(ip -o link | cut -d: -f2 | sort)

for n in 0 9 x -1 "" 1.5; do
  expect_fail 2 "up:" cl up "$n"
done
expect_fail 2 "unknown option" cl up 2 --bogus
expect_fail 2 "neither standin nor production" cl up 2 --ccdd other
expect_fail 1 "no cluster is up" cl down
expect_fail 1 "no cluster is up" cl status
expect_fail 1 "no cluster is up" cl run node0 true
if [ -e "$STATE/cluster.env" ] || [ -n "$(find "$STATE" -name 'node*')" ]; then
  fail "a refused up left something in $STATE"
fi
# Another user can reach the script only where every folder above it lets
# others through (a checkout under a private temporary folder does not).
if setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$CLUSTER"; then
  expect_fail 1 "needs root" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$CLUSTER" --state "$STATE" status
else
  echo "cli: not checked as user 65534: $CLUSTER is out of its reach"
fi

cl up 2 >/dev/null
expect_fail 1 "already up" cl up 2
check "status" "$(cl status | sed 1d)" "node0 up syslog=up rpcbind=up clustd=up ccdd=up ndsd=up
node1 up syslog=up rpcbind=up clustd=up ccdd=up ndsd=up"
expect_fail 1 "unknown node 'node2'" cl run node2 true
expect_fail 1 "unknown node 'nodeX'" cl run nodeX true
expect_fail 2 "no command" cl run node0
expect_fail 1 "unknown unit 'bogus'" cl kill node0 bogus
expect_fail 2 "at least two groups" cl partition node0 node1
expect_fail 2 "in two groups" cl partition node0 / node0
expect_fail 2 "empty group" cl partition node0 /

# run: the node's own host name, hosts, status, user.
check "host name" "$(cl run node1 hostname)" node1
check "node0 from node1" "$(cl run node1 getent hosts node0 | tr -s ' ')" "10.77.0.1 node0"
rc=0
cl run node0 sh -c 'exit 7' || rc=$?
check "run's status" "$rc" 7
check "run --user" "$(cl run node0 --user nobody id -u)" 65534

# A node that is down refuses commands until it is started again.
cl kill node1
expect_fail 1 "node1 is down" cl run node1 true
expect_fail 1 "node1 is down" cl start node1 ndsd
cl start node1
check "after start" "$(cl run node1 hostname)" node1
expect_fail 1 "already running" cl start node1 ndsd

# Partition: packets across are dropped (a bounded wait, no refusal); heal.
cl partition node0 / node1
rc=0
cl run node0 timeout -s KILL 2 rpcinfo -p node1 >/dev/null 2>&1 || rc=$?
check "rpcinfo across the partition" "$rc" 137
check "partition in status" "$(cl status | sed -n 2p)" "partition: node0 / node1"
cl heal
cl run node0 timeout -s KILL 5 rpcinfo -p node1 >/dev/null || fail "no rpcbind after heal"

# logs: each node's own system log; ccdfile: the node's CCD file from outside.
cl run node0 vrel 0 ndX >/dev/null
# The log receiver writes what it got a moment after vrel has sent it.
logged() { cl logs node0 | grep -q 'QUAMcluster.vrel.3010.*ndlib_devinfo(dev=ndX)'; }
wait_for 5 logged || fail "no 3010 in node0's log"
! cl logs node1 | grep -q 'ndX' || fail "node0's message is in node1's log"
check "ccdfile" "$(cl ccdfile node1)" "$STATE/node1/etc/opt/QUAMcluster/conf/c1.ccd"
"$CLUSTER_BUILD/tools/ccdfile" verify "$(cl ccdfile node1)" >/dev/null || fail "node1's CCD file does not verify"

down_and_check
check "the machine's links" "$(ip -o link | cut -d: -f2 | sort)" "$links_before"

# Started with its standard descriptors closed, it still brings the nodes up.
cl up 1 <&- >&- 2>&- || fail "up with descriptors 0-2 closed failed"
check "status after a closed-descriptor up" "$(cl status | sed -n 2p)" \
  "node0 up syslog=up rpcbind=up clustd=up ccdd=up ndsd=up"
down_and_check

# An up killed half-way is cleared by down (or by the next up).
for at in 0.3 1 2; do
  cl up 3 >/dev/null 2>&1 &
  up=$!
  sleep "$at"
  kill -9 "$up" 2>/dev/null || true
  wait "$up" 2>/dev/null || true
  down_and_check
done
echo "ok"
