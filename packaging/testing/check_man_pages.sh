#!/usr/bin/env bash
# Renders each man page given as man does for a reader (80 columns) with
# groff's warnings on; fails when any page warns or renders nothing.
# Usage: check_man_pages.sh PAGE...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 PAGE..." >&2; exit 2; }
failed=0
for page in "$@"; do
    rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" 2>"$page.warnings" | wc -l)
    if [ -s "$page.warnings" ]; then
        echo "FAIL: $page: warnings while rendering:"
        cat "$page.warnings"
        failed=1
    elif [ "$rendered" -lt 10 ]; then
        echo "FAIL: $page: rendered only $rendered lines"
        failed=1
    else
        echo "ok: $page ($rendered lines at 80 columns)"
    fi
    rm -f "$page.warnings"
done
exit $failed
