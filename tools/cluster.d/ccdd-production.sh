# shellcheck shell=bash
# The CCD daemon of every node: the production daemon, every node's CCD kept
# in step through etcd (tools/cluster.d/etcd.sh). Its configuration names the
# node's own etcd endpoint first. The first start of a cluster seeds etcd from
# node0's CCD file, once: node0 starts with --seed until it has done so.

ccdd_engines() { echo etcd; }
ccdd_targets() { echo ccdd_daemon; }

ccdd_start() {  # NODE
  local node=$1 nd seed=()
  nd=$(cl_node_dir "$node")
  {
    echo "cluster $CL_NAME"
    echo "ccd $(cl_ccdfile_inside)"
    echo "endpoints $(etcd_endpoints "$node")"
    echo "node $(cl_index "$node")"
    echo "nodes $CL_N"
  } >"$nd/etc/opt/QUAMcluster/conf/ccdd.conf"
  chmod 0644 "$nd/etc/opt/QUAMcluster/conf/ccdd.conf"
  if [ "$node" = node0 ] && [ ! -e "$nd/ccdd.seeded" ]; then
    seed=(--seed)
    : >"$nd/ccdd.seeded"
  fi
  cl_spawn "$node" ccdd "$CL_BUILD/cmd/nd/ccdd/daemon/ccdd" "${seed[@]}"
}
