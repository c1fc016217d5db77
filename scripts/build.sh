#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh BUILD_DIR [extra cmake arguments...] [-- targets...]
# Without targets everything is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake_args=()
targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
if [ $# -gt 0 ]; then shift; targets=(--target "$@"); fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The proxy is placed inside the build tree, so nothing outside it is touched.
# A compiler cache, where one is installed, makes rebuilds of other trees cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -DVQK_INSTALL_DIR="$dir/tarsel" "${launcher[@]}" "${cmake_args[@]}" >"$dir/configure.log" || { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
