#!/usr/bin/env bash
# Installs what is missing, builds what the main job uses, and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
# Only the host program, the library with its proxy, and the stand-in: the
# tests and benchmarks are built by scripts/test.sh.
VQK_BUILD_TARGETS="vqk_host vqk_ora_sbt vqk_ora_sbt_proxy kvrelay_sim" \
    scripts/build.sh build -DVQK_BUILD_TESTS=OFF -DVQK_BUILD_BENCHMARKS=OFF
scripts/main-job.sh build
