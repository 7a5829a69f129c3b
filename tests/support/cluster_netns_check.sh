#!/usr/bin/env bash
# cluster_netns makes every address this host's name resolves to local inside
# its namespace: the stand-ins listen on those addresses, and a machine whose
# name resolves to its network address (a container, a cloud machine) has
# none of them on the loopback of a new namespace. Checked with the name
# pointing at an address of no interface here, through a private /etc/hosts.
# Usage: cluster_netns_check.sh CLUSTER_NETNS. Exits 77 (skipped) where the
# namespaces cannot be had (not root).
set -euo pipefail
netns=$1
if [ "$(id -u)" != 0 ] || ! unshare --mount --net true 2>/dev/null; then
  echo "skipped: cluster_netns needs root and namespaces"
  exit 77
fi
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n10.254.0.7 %s\n' "$(hostname)" >"$hosts"
chmod 644 "$hosts"
# The inner script reads its own positional arguments.
# shellcheck disable=SC2016
unshare --mount --propagation private bash -c '
  mount --bind "$1" /etc/hosts
  "$2" ip -o addr show dev lo' _ "$hosts" "$netns" >"$hosts.out"
if ! grep -q ' 10\.254\.0\.7/' "$hosts.out"; then
  echo "the host name's address 10.254.0.7 is not on the namespace's loopback:" >&2
  cat "$hosts.out" >&2
  rm -f "$hosts.out"
  exit 1
fi
rm -f "$hosts.out"
