# shellcheck shell=bash
# etcd, the authority of the production CCD daemon: a voting member on each
# of the first 3 nodes (the first 5 from 5 nodes on, node0 alone below 3
# nodes), an etcd gateway (a client-side proxy to the voters) on every other
# node, each at the node's address, port 2379. Members run with pre-vote, a request limit above the
# largest value the daemon stores, a backend quota and auto-compaction.

# shellcheck disable=SC2034 # read by tools/cluster
etcd_READY_SECONDS=40

etcd_voters() {  # the voting nodes
  local n=$CL_N v=1 i
  if [ "$n" -ge 5 ]; then v=5; elif [ "$n" -ge 3 ]; then v=3; fi
  for ((i = 0; i < v; i++)); do echo "node$i"; done
}

etcd_is_voter() { etcd_voters | grep -qx "$1"; }

# The voters' client URLs, the node's own first (the daemon's endpoints).
etcd_endpoints() {  # NODE
  local v out
  out="http://$(cl_addr "$1"):2379"
  for v in $(etcd_voters); do
    [ "$v" = "$1" ] || out+=",http://$(cl_addr "$v"):2379"
  done
  echo "$out"
}

etcd_setup_cluster() {  # DIR N
  local v init=""
  for v in $(etcd_voters); do
    init+="${init:+,}$v=http://$(cl_addr "$v"):2380"
  done
  echo "$init" >"$CL_STATE/etcd.initial"
}

etcd_start() {  # NODE
  local node=$1 addr nd v eps=""
  addr=$(cl_addr "$node")
  nd=$(cl_node_dir "$node")
  if etcd_is_voter "$node"; then
    cl_spawn "$node" etcd etcd --name "$node" --data-dir "$nd/etcd-data" \
      --listen-client-urls "http://$addr:2379,http://127.0.0.1:2379" \
      --advertise-client-urls "http://$addr:2379" \
      --listen-peer-urls "http://$addr:2380" --initial-advertise-peer-urls "http://$addr:2380" \
      --initial-cluster "$(cat "$CL_STATE/etcd.initial")" --initial-cluster-state new \
      --initial-cluster-token "$CL_NAME" --pre-vote=true \
      --max-request-bytes 67108864 --quota-backend-bytes 8589934592 \
      --auto-compaction-mode revision --auto-compaction-retention 1000 \
      --heartbeat-interval 100 --election-timeout 1000 --logger zap --log-outputs stderr
  else
    for v in $(etcd_voters); do eps+="${eps:+,}$(cl_addr "$v"):2379"; done
    cl_spawn "$node" etcd etcd gateway start --listen-addr "$addr:2379" --endpoints "$eps"
  fi
}

# A voter is ready once it answers as a member of a cluster with a leader; a
# gateway once it passes a request on.
etcd_ready() {  # NODE
  cl_in "$1" timeout -s KILL 3 etcdctl --endpoints "http://$(cl_addr "$1"):2379" \
    --command-timeout 2s endpoint health >/dev/null 2>&1
}
