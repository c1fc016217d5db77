#!/usr/bin/env bash
# The Windows files need nothing beside Windows' own DLLs (the C++ runtime,
# libgcc and winpthreads are linked in), the library exports exactly the
# seven SBT names, and no absolute path of the build machine is left in what
# ships (the files stripped as the zip has them): not the dependency cache,
# the source or build tree, nor a home or temporary folder. On Windows such a
# path names a folder of the current drive that any user may create, and
# OpenSSL would read its configuration or CA certificates from there. Reads
# the PE headers with objdump -p.
# Usage: check_windows_binaries.sh OBJDUMP STRIP BUILD_PATHS DLL PROGRAM.exe...
# BUILD_PATHS: the build machine's folders to look for, separated by ':'.
set -euo pipefail
objdump=$1 strip=$2 build_paths=$3 dll=$4
shift 4
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# DLLs every Windows installation has.
system_dlls=" advapi32.dll bcrypt.dll crypt32.dll gdi32.dll kernel32.dll msvcrt.dll mswsock.dll ntdll.dll
 ole32.dll rpcrt4.dll shell32.dll user32.dll ws2_32.dll "
for file in "$dll" "$@"; do
  headers=$("$objdump" -p "$file")
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)
  [ -n "$imports" ] || fail "$file: no import table found"
  for import in $imports; do
    case "$system_dlls" in
    *" $import "*) ;;
    *) fail "$file needs $import" ;;
    esac
  done
  echo "$(basename "$file") imports: $(tr '\n' ' ' <<<"$imports")"
done

# The export table lists "[Ordinal/Name Pointer] Table" entries as
# "[   n] name"; exactly the SBT entry points, nothing else.
exports=$("$objdump" -p "$dll" | sed -n '/Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ')
expected="sbtclose sbtinfo sbtinit sbtopen sbtread sbtremove sbtwrite "
[ "$exports" = "$expected" ] || fail "$dll exports '$exports', expected '$expected'"
echo "$(basename "$dll") exports: $exports"

# Every folder named, also as seen through symbolic links, and the usual
# home and temporary folders.
patterns=(/home/ /root/ /tmp/ /var/tmp/)
[ -n "${HOME:-}" ] && [ "$HOME" != / ] && patterns+=("$HOME/")
IFS=':' read -r -a named <<<"$build_paths"
for path in "${named[@]}"; do
  [ -n "$path" ] || continue
  patterns+=("$path")
  real=$(realpath -m "$path")
  [ "$real" = "$path" ] || patterns+=("$real")
done
# Paths a program names by design, not the build machine's: vqktest's
# trace file, which the test program passes to sbtinit as it is defined to.
by_design=(/tmp/test_trace.txt)
work=$(mktemp -d "${TMPDIR:-/tmp}/vqk-check-XXXXXX")
trap 'rm -rf "$work"' EXIT
for file in "$dll" "$@"; do
  "$strip" -o "$work/stripped" "$file"
  # Narrow and wide (UTF-16) strings alike.
  found=$({ strings -a "$work/stripped"; strings -a -e l "$work/stripped"; } |
    grep -F "${patterns[@]/#/-e}" | grep -vxF "${by_design[@]/#/-e}" | sort -u | head -n 5) || true
  [ -z "$found" ] || fail "$(basename "$file") names paths of the build machine:"$'\n'"$found"
done
echo "no path of the build machine in: $(basename "$dll") $(for f in "$@"; do basename "$f"; done | tr '\n' ' ')"
