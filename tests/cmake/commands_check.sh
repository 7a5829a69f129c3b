#!/usr/bin/env bash
# The command-line conventions of every command and stand-in, as one table:
# --help on standard output with status 0, --version on standard output as
# "NAME VERSION" with status 0, and a usage error (an unknown option, an
# option without its value) on standard error, with its reason, and status 2.
# Usage: commands_check.sh VERSION NAME=PATH...   (the programs of the table)
set -euo pipefail
version=$1
shift
declare -A prog
for a in "$@"; do
  prog[${a%%=*}]=${a#*=}
done

# name       status  stream   arguments
table=$(cat <<'TABLE'
vrel         0       help     --help
vrel         0       version  --version
vrel         2       usage    -1
ccdfile      0       help     --help
ccdfile      0       help     -h
ccdfile      0       version  --version
ccdfile      2       usage    --no-such-option
ccdfile      2       usage    --root
ndadd        0       help     --help
ndadd        0       help     -h
ndadd        0       version  --version
ndadd        2       usage    --no-such-option
ndadd        2       usage    --root
ccdd         0       help     --help
ccdd         0       version  --version
ccdd         2       usage    --no-such-option
ccdd         2       usage    --root
clustd       0       help     --help
clustd       0       version  --version
clustd       2       usage    --no-such-option
clustd       2       usage    --root
ccdd-standin 0       help     --help
ccdd-standin 0       help     -h
ccdd-standin 0       version  --version
ccdd-standin 2       usage    --no-such-option
ccdd-standin 2       usage    --root
clustd-standin 0     help     --help
clustd-standin 0     help     -h
clustd-standin 0     version  --version
clustd-standin 2     usage    --no-such-option
clustd-standin 2     usage    --root
ndsd-standin 0       help     --help
ndsd-standin 0       help     -h
ndsd-standin 0       version  --version
ndsd-standin 2       usage    --no-such-option
ndsd-standin 2       usage    --root
TABLE
)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
rows=0
declare -A told
while read -r name want stream args; do
  [ -n "$name" ] || continue
  path=${prog[$name]:-}
  if [ -z "$path" ]; then
    [ -n "${told[$name]:-}" ] || echo "$name: not built here, its rows are skipped"
    told[$name]=1
    continue
  fi
  rows=$((rows + 1))
  bad() { echo "FAIL $name $args: $*" >&2; failed=1; }
  rc=0
  # shellcheck disable=SC2086 # the arguments of a row are words
  timeout 10 "$path" $args </dev/null >"$tmp/out" 2>"$tmp/err" || rc=$?
  [ "$rc" = "$want" ] || bad "status $rc, not $want"
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
  case $stream in
    help)
      if [ -z "$out" ] || [ -n "$err" ]; then bad "help not on standard output alone"; fi
      [[ $out == *sage* ]] || bad "help shows no usage" ;;
    version)
      if [ "$out" != "$(basename "$path") $version" ] || [ -n "$err" ]; then
        bad "version '$out', not '$(basename "$path") $version'"
      fi ;;
    usage)
      if [ -n "$out" ] || [ -z "$err" ]; then bad "usage error not on standard error alone"; fi
      [ "$(wc -l <"$tmp/err")" -ge 2 ] || bad "usage error without a reason and a usage line" ;;
  esac
done <<<"$table"
[ "$failed" = 0 ] || exit 1
echo "$rows rows hold"
