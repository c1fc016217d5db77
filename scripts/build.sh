#!/usr/bin/env bash
# Configures and builds one build tree.
# Usage: scripts/build.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The proxy is placed inside the build tree, so nothing outside it is touched.
cmake -S "$root" -B "$dir" -DVQK_INSTALL_DIR="$dir/tarsel" "$@" >"$dir/configure.log" || { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir" -j "$(nproc)"
