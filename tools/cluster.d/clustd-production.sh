# shellcheck shell=bash
# The membership daemon of every node: the production clustd, answering from
# corosync's view (tools/cluster.d/corosync.sh writes the corosync.conf that
# maps node number K to corosync node id K + 1). The view is corosync's, so
# `tools/cluster members` does not apply: faults (kill, partition, heal)
# change it.

clustd_engines() { echo corosync; }
clustd_targets() { echo clustd_daemon clustd_watch; }

clustd_start() {  # NODE
  cl_spawn "$1" clustd "$CL_BUILD/cmd/clustd/clustd" --cluster "$CL_NAME"
}
