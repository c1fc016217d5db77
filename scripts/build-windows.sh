#!/usr/bin/env bash
# Cross-builds the Windows files into one build tree with mingw-w64, after
# installing what is missing and building the dependencies once (see
# scripts/build-windows-deps.sh), and packs them into a zip (CPack's ZIP
# generator), whose path it prints last. Run the tests, under Wine, with
# `cd BUILD_DIR && ctest`; the DLL's session tests run against the stand-in
# of a native build (VQK_NATIVE_KVRELAY_SIM, by default build/bin/kvrelay_sim
# of this checkout), and are left out when there is none.
# Usage: scripts/build-windows.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
deps=$("$root/scripts/build-windows-deps.sh")
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
native_sim=${VQK_NATIVE_KVRELAY_SIM:-$root/build/bin/kvrelay_sim}
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64-x86_64.cmake" \
  -DVQK_WINDOWS_DEPS="$deps" -DVQK_NATIVE_KVRELAY_SIM="$native_sim" "${launcher[@]}" "$@" \
  >"$dir/configure.log" || { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/vqk_ora_sbt_Windows_64-*.zip
(cd "$dir" && cpack -G ZIP >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log"; exit 1; }
ls "$dir"/vqk_ora_sbt_Windows_64-*.zip
