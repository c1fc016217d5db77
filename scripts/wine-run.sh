#!/usr/bin/env bash
# Runs a Windows console program under Wine in a private prefix, which is made
# on first use. Usage: scripts/wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# Wine's own messages are silenced unless WINEDEBUG is set.
set -euo pipefail
prefix=$1; shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installation prompts: console programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# Debian's wine chooses its 64-bit loader for 64-bit programs.
wine=$(command -v wine || echo /usr/lib/wine/wine64)
if [ ! -f "$prefix/.vqk-ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.vqk-ready" ]; then
      WINEDEBUG=-all "$wine" wineboot -i >/dev/null 2>&1
      touch "$prefix/.vqk-ready"
    fi
  ) 9>"$prefix.lock"
fi
exec "$wine" "$@"
