#!/usr/bin/env bash
# Every shell script of the tree is shellcheck-clean (all levels), sourced
# files followed from the script's own folder. A script is a tracked file
# named *.sh or starting with a sh or bash #! line.
# Usage: shellcheck_check.sh SOURCE_DIR   (exit 77 when shellcheck is not installed)
set -euo pipefail
command -v shellcheck >/dev/null || { echo "shellcheck is not installed: skipped"; exit 77; }
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files)
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./.git -prune -o -type f -print \
    | sed 's|^\./||')
fi
scripts=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  case $f in
    *.sh) scripts+=("$f") ;;
    *) head -n 1 "$f" | grep -qE '^#!(/usr)?/bin/(env )?(ba)?sh( |$)' && scripts+=("$f") ;;
  esac
done
[ ${#scripts[@]} -gt 0 ] || { echo "no shell script found in $1" >&2; exit 1; }
shellcheck -x -P SCRIPTDIR "${scripts[@]}"
echo "${#scripts[@]} scripts shellcheck-clean"
