#!/usr/bin/env bash
# The main job, run on an existing build tree. Usage: scripts/main-job.sh BUILD_DIR
set -euo pipefail
echo "main job: nothing to run yet"
