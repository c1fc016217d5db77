#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh BUILD_DIR [extra cmake arguments...]
# VQK_BUILD_TARGETS, when set, names the only targets to build (blank-separated).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The proxy is placed inside the build tree, so nothing outside it is touched.
# A compiler cache, where one is installed, makes rebuilds of other trees cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$dir" -DVQK_INSTALL_DIR="$dir/tarsel" "${launcher[@]}" "$@" >"$dir/configure.log" || { cat "$dir/configure.log"; exit 1; }
targets=()
for target in ${VQK_BUILD_TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
