# shellcheck shell=bash
# corosync on every node, for the production membership daemon: one
# corosync.conf per node (DIR/nodeK/corosync/corosync.conf), in which node
# number K of the cluster's .cdb is corosync node id K + 1 at the node's bridge
# address, over knet. Quorum is votequorum's, with the tie-breaker on: a split
# into two halves of equal votes leaves the half holding node0 (the lowest
# node id) with quorum and the other without, instead of freezing both.
#
# Detection: a node that stops answering is out of the ring after the token
# time-out, token + (nodes - 2) * token_coefficient: 1000 ms for 2 nodes,
# 1250 ms for 3, 2500 ms for 8; then corosync agrees the new ring (consensus,
# 1.2 times that).

corosync_conf() {  # NODE: the path of its corosync.conf (inside and outside alike)
  echo "$(cl_node_dir "$1")/corosync/corosync.conf"
}

corosync_setup_cluster() {  # DIR N
  local node dir conf n
  for node in $(cl_nodes); do
    dir=$(cl_node_dir "$node")/corosync
    mkdir -p "$dir/state"
    conf=$(corosync_conf "$node")
    {
      cat <<EOF
totem {
    version: 2
    cluster_name: $CL_NAME
    transport: knet
    token: 1000
    token_coefficient: 250
    crypto_cipher: none
    crypto_hash: none
}
nodelist {
EOF
      for n in $(cl_nodes); do
        cat <<EOF
    node {
        ring0_addr: $(cl_addr "$n")
        nodeid: $(($(cl_index "$n") + 1))
        name: $n
    }
EOF
      done
      cat <<EOF
}
quorum {
    provider: corosync_votequorum
    auto_tie_breaker: 1
    auto_tie_breaker_node: lowest
}
system {
    state_dir: $dir/state
}
logging {
    to_stderr: yes
    to_syslog: no
    to_logfile: no
    timestamp: on
}
EOF
    } >"$conf.tmp"
    mv "$conf.tmp" "$conf"
  done
}

corosync_start() {  # NODE
  cl_spawn "$1" corosync corosync -f -c "$(corosync_conf "$1")"
}

# Serving once its configuration map answers with this node's id.
corosync_ready() {  # NODE
  cl_in "$1" corosync-cmapctl -g runtime.votequorum.this_node_id >/dev/null 2>&1
}
