#!/usr/bin/env bash
# Three nodes with the production CCD daemon over etcd: a row added on one
# node is in every node's CCD; updates issued at once on every node are each
# in every file once (one daemon killed in the middle of them); a daemon
# killed, an etcd member killed, a node cut off,
# a majority cut off, a node down for a run of updates and a corrupted file:
# after each, every node's file byte for byte the same and verified.
# CCDD_UPDATES sets the number of concurrent updates (default 1000).
. "$(dirname "$0")/lib.sh"

UPDATES=${CCDD_UPDATES:-1000}
command -v etcd >/dev/null || skip "etcd is not installed (Debian package etcd-server)"
CCDFILE=$CLUSTER_BUILD/tools/ccdfile

cl up 3 --ccdd production >/dev/null

row() {  # N: a NETDISK row of its own
  echo "NETDISK:d$1:$1:node0,node1,node2:/dev/rdsk/c${1}s0:d${1}log::::0001:1:0600:0:3"
}
file_of() { echo "$STATE/$1/etc/opt/QUAMcluster/conf/c1.ccd"; }
gennum_of() { "$CCDFILE" verify "$(file_of "$1")" | sed -n 's/^gennum=\([0-9]*\) .*/\1/p'; }
same_everywhere() {
  local a b c
  a=$(md5sum <"$(file_of node0)") b=$(md5sum <"$(file_of node1)") c=$(md5sum <"$(file_of node2)")
  [ "$a" = "$b" ] && [ "$b" = "$c" ]
}
# Every node's file the same and verified; its generation is WANT.
check_files() {  # WHAT WANT
  wait_for 30 same_everywhere || fail "$1: the nodes' files differ"
  local n
  for n in node0 node1 node2; do
    "$CCDFILE" verify "$(file_of "$n")" >/dev/null || fail "$1: $n's file does not verify"
  done
  check "$1: generation" "$(gennum_of node0)" "$2"
}
# Adds rows FROM..TO on NODE, one ndadd per row; prints the names added.
add_rows() {  # NODE FROM TO
  local i
  for ((i = $2; i <= $3; i++)); do
    cl run "$1" ndadd "$(row "$i")" 2>/dev/null | sed -n 's/^added //p' || true
  done
}

# A row added on node1 is seen on node0 and node2, by a query through each
# node's own daemon.
check "add on node1" "$(cl run node1 ndadd "$(row 1)")" "added d1"
for n in node0 node2; do
  wait_for 10 grep -q '^NETDISK:d1:' "$(file_of "$n")" || fail "$n never got d1"
  cl run "$n" "$NDOP" dest "$(row 1)" | grep -q '^result=0' || fail "$n's daemon does not answer"
done
check_files "one row" 2

# Concurrent updates: three writers on every node. Every acknowledged row is
# in the files once, no generation taken twice (the generation counts them).
per=$((UPDATES / 9))
next=100
pids=()
for n in node0 node1 node2; do
  for _ in 1 2 3; do
    add_rows "$n" "$next" $((next + per - 1)) >"$STATE/acked.$next" &
    pids+=($!)
    next=$((next + per))
  done
done
# node2's daemon is killed in the middle of it and started again: an update
# it committed but could not answer may be stored unacknowledged, never half.
sleep 2
cl kill node2 ccdd
sleep 1
cl start node2 ccdd
for p in "${pids[@]}"; do wait "$p"; done
acked=$(cat "$STATE"/acked.* | sort)
count=$(echo "$acked" | grep -c . || true)
[ "$count" -ge $((per * 9 * 2 / 3)) ] || fail "only $count of $((per * 9)) updates acknowledged"
wait_for 30 same_everywhere || fail "concurrent updates: the nodes' files differ"
stored=$(grep -o '^NETDISK:d[0-9]*' "$(file_of node0)" | sed 's/NETDISK://' | grep -vx d1 | sort)
nstored=$(echo "$stored" | grep -c . || true)
check_files "concurrent updates" $((2 + nstored))
check "rows once each" "$(echo "$stored" | uniq -d)" ""
check "every acknowledged row" "$(comm -23 <(echo "$acked") <(echo "$stored"))" ""
gen=$((2 + nstored))

# A daemon killed: the others go on; started again, it catches up.
cl kill node2 ccdd
check "add with node2's daemon down" "$(cl run node0 ndadd "$(row 5000)")" "added d5000"
cl start node2 ccdd
gen=$((gen + 1))
check_files "daemon killed" "$gen"

# One etcd member killed: the two others are a majority.
cl kill node1 etcd
check "add with node1's member down" "$(cl run node1 ndadd "$(row 5001)")" "added d5001"
cl start node1 etcd
gen=$((gen + 1))
check_files "member killed" "$gen"

# node2 cut off: its updates answer 64 in bounded time, its queries go on;
# the majority side goes on; after the heal node2 catches up.
cl partition node0 node1 / node2
sleep 2
start=$(date +%s%N)
out=$(cl run node2 ndadd "$(row 5002)" 2>&1 || true)
took=$((($(date +%s%N) - start) / 1000000))
case $out in *"CCD error 64"*) ;; *) fail "node2 cut off: got [$out], want error 64" ;; esac
[ "$took" -lt 10000 ] || fail "node2 cut off: 64 took $took ms"
cl run node2 "$NDOP" dest "$(row 1)" | grep -q '^result=0' || fail "node2 stopped answering queries"
check "add on the majority side" "$(cl run node0 ndadd "$(row 5003)")" "added d5003"
cl heal
gen=$((gen + 1))
check_files "node cut off" "$gen"
grep -q '^NETDISK:d5002:' "$(file_of node0)" && fail "the refused update of node2 is in the files"

# A majority cut off: every node alone; nothing is committed anywhere.
cl partition node0 / node1 / node2
sleep 2
for n in node0 node1; do
  out=$(cl run "$n" ndadd "$(row 5004)" 2>&1 || true)
  case $out in *"CCD error 64"*) ;; *) fail "$n alone: got [$out], want error 64" ;; esac
done
cl heal
sleep 3
check_files "majority cut off" "$gen"

# node2 down for 100 updates, then back: it catches up before it answers.
cl kill node2
add_rows node0 6000 6099 >"$STATE/acked.down"
check "updates while node2 is down" "$(grep -c . "$STATE/acked.down")" 100
cl start node2
gen=$((gen + 100))
check_files "node down for 100 updates" "$gen"

# A corrupted file: replaced by the cluster's version when the daemon starts.
cl kill node1 ccdd
sed -i 's/^NETDISK:d1:/NETDISK:x1:/' "$(file_of node1)"
cl start node1 ccdd
check_files "corrupted file" "$gen"
grep -q "replaced by the cluster's version" "$STATE/node1/out/ccdd" ||
  fail "node1 did not say it replaced its file"

cl down >/dev/null
# etcd members may take a moment to go after down has signalled them.
wait_for 10 eval '(check_nothing_left) 2>/dev/null' || true
check_nothing_left
echo "ok"
