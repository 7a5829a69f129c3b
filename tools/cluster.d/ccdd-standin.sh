# shellcheck shell=bash
# The CCD daemon of every node: the stand-in, serving the node's own CCD file
# (no replication between nodes: each node's file changes only through its
# own daemon). It prints "ready" once registered, which is the default test.

ccdd_targets() { echo ccdd_standin; }

ccdd_start() {  # NODE
  local nd
  nd=$(cl_node_dir "$1")
  cl_spawn "$1" ccdd "$CL_BUILD/standins/ccdd/ccdd" --ccd "$CL_NAME=$(cl_ccdfile_inside)" \
    --record "$nd/ccdd.record"
}
