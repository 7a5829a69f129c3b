# shellcheck shell=bash
# The shared-disk daemon of every node: the stand-in, listening on the node's
# own address, recording every request in DIR/NODE/ndsd.record and acting on
# device paths under DIR/NODE/disk/NODE/ (unlink removes, touch creates).
# Answers other than the default come from DIR/NODE/ndsd.script (options of
# the stand-in, one a line), read when it starts.

ndsd_targets() { echo ndsd_standin; }

ndsd_start() {  # NODE
  local nd
  nd=$(cl_node_dir "$1")
  mkdir -p "$nd/disk/$1"
  [ -e "$nd/ndsd.script" ] || : >"$nd/ndsd.script"
  cl_spawn "$1" ndsd "$CL_BUILD/standins/ndsd/ndsd" --node "$1" --root "$nd/disk" \
    --record "$nd/ndsd.record" --script "$nd/ndsd.script"
}
