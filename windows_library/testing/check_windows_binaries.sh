#!/usr/bin/env bash
# The Windows files need nothing beside Windows' own DLLs (the C++ runtime,
# libgcc and winpthreads are linked in), and the library exports exactly the
# seven SBT names. Reads the PE headers with objdump -p.
# Usage: check_windows_binaries.sh OBJDUMP DLL PROGRAM.exe...
set -euo pipefail
objdump=$1 dll=$2
shift 2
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
