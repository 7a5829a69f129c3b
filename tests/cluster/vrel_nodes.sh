#!/usr/bin/env bash
# Eight nodes with the same NETDISK rows and the same active members: vrel run
# on every node prints each qualifying device on exactly one node (the one
# master that may serve it), the others on none, and together the nodes print
# the whole qualifying set.
. "$(dirname "$0")/lib.sh"

cl up 8 >/dev/null
row() {  # NAME MINOR MASTERS NODE...: a row whose node K has the path /dev/rdsk/NAMEtKd0s0
  local name=$1 minor=$2 masters=$3 nodes="" paths="" n
  shift 3
  for n in "$@"; do
    nodes+=",$n"
    paths+=",/dev/rdsk/${name}t${n#node}d0s0"
  done
  echo "NETDISK:$name:$minor:${nodes#,}:${paths#,}:${name}log::::0001:$masters:0600:0:3"
}
rows=()
declare -A want=()  # device -> the node that must print it; absent: none may
for k in 0 1 2 3 4 5 6 7; do  # one master each: printed by that master, active or not
  rows+=("$(row "s$k" $((10 + k)) 1 "node$k" "node$(((k + 1) % 8))")")
  want[s$k]=node$k
done
# Two masters, one active: only the active one prints (the other sees it up).
rows+=("$(row m16 30 2 node1 node6)") && want[m16]=node1
rows+=("$(row m74 31 2 node7 node4)") && want[m74]=node4
# Two active masters: each sees the other, nobody prints.
rows+=("$(row m23 32 2 node2 node3)")
rows+=("$(row m50 33 2 node5 node0)")
# Three masters, one active.
rows+=("$(row t 34 3 node6 node7 node2)") && want[t]=node2

active=(node0 node1 node2 node3 node4 node5)
devices=(s0 s1 s2 s3 s4 s5 s6 s7 m16 m74 m23 m50 t)
for k in 0 1 2 3 4 5 6 7; do
  cl run "node$k" ndadd "${rows[@]}" >/dev/null
done

declare -A printed=()
for k in 0 1 2 3 4 5 6 7; do
  out=$(cl run "node$k" vrel ${#active[@]} "${active[@]}" "${devices[@]}")
  for word in $out; do
    [[ $word =~ ^([a-z0-9]+)t${k}d0s2$ ]] || fail "node$k printed [$word]: not its own whole-disk name"
    dev=${BASH_REMATCH[1]}
    [ -z "${printed[$dev]:-}" ] || fail "$dev printed by ${printed[$dev]} and node$k"
    printed[$dev]=node$k
  done
done
for dev in "${devices[@]}"; do
  check "who printed $dev" "${printed[$dev]:-}" "${want[$dev]:-}"
done
echo "ok"
