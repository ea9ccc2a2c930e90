#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# lint.sh MANDOC GROFF MANDIR: every page clean for `mandoc -Tlint -Wstyle` and `groff -man -ww -z`, and no
# word hyphenated at a line end when rendered (names and paths must stay whole).
set -euo pipefail
mandoc=$1 groff=$2 dir=$3
status=0
pages=("$dir"/*.[1-8])
[ -e "${pages[0]}" ] || { echo "no manual pages in $dir" >&2; exit 1; }
for page in "${pages[@]}"; do
  messages=$(
    "$mandoc" -Tlint -Wstyle "$page" 2>&1 || true
    "$groff" -man -ww -z "$page" 2>&1 || true
    for width in 60 80; do
      "$groff" -man -Tutf8 -P-cbou -rLL="${width}n" "$page" 2>/dev/null | grep -n -- '[‐-]$' |
        sed "s|^|$page at $width columns, hyphenated: |" || true
    done
  )
  if [ -n "$messages" ]; then
    echo "$messages" >&2
    status=1
  fi
done
exit $status
