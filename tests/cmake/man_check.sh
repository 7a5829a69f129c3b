#!/usr/bin/env bash
# Every manual page renders without a warning from man --warnings (groff's
# own and man's).
# Usage: man_check.sh PAGE...   (exit 77 when man is not installed)
set -euo pipefail
command -v man >/dev/null || { echo "man is not installed (package man-db): skipped"; exit 77; }
status=0
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || {
    echo "$page: man failed" >&2
    status=1
  }
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings" >&2
    status=1
  fi
done
[ "$status" = 0 ] && echo "$# pages without warnings"
exit "$status"
