# shellcheck shell=bash
# The membership daemon of every node: the stand-in, answering from one view
# that the whole cluster shares, DIR/members.script (stand-in options: node
# count, masks, node state), which `tools/cluster members` rewrites. Every
# node's stand-in reads it when it starts; a change of view restarts them all,
# all stopped before any starts again, so no two nodes answer with different
# views once the command has returned.

clustd_targets() { echo clustd; }

clustd_start() {  # NODE
  local nd
  nd=$(cl_node_dir "$1")
  rm -f "$nd/clustd.record"
  cl_spawn "$1" clustd "$CL_BUILD/standins/clustd/clustd" --cluster "$CL_NAME" \
    --script "$CL_STATE/members.script" --record "$nd/clustd.record"
}

# The stand-in writes its record file once its address is bound.
clustd_ready() {  # NODE
  [ -e "$(cl_node_dir "$1")/clustd.record" ]
}

# Called by `tools/cluster members` after the view in DIR/members changed.
clustd_members() {
  local node up=()
  for node in $(cl_nodes); do
    if cl_unit_up "$node" clustd; then
      up+=("$node")
      cl_stop_unit "$node" clustd
    fi
  done
  for node in "${up[@]}"; do cl_start_unit "$node" clustd; done
  for node in "${up[@]}"; do cl_wait_unit "$node" clustd; done
}
