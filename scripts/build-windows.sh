#!/usr/bin/env bash
# Cross-builds the Windows files into one build tree with mingw-w64, after
# installing what is missing and building the dependencies once (see
# scripts/build-windows-deps.sh). Run the tests, under Wine, with
# `cd BUILD_DIR && ctest`.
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
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-w64-x86_64.cmake" \
  -DVQK_WINDOWS_DEPS="$deps" "${launcher[@]}" "$@" >"$dir/configure.log" || { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)"
