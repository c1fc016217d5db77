#!/usr/bin/env bash
# The main job, run on an existing build tree. Usage: scripts/main-job.sh BUILD_DIR
#
# Restores a backup piece from a disk source through the SBT library, loaded
# by the host program the way the database loads it: a piece is generated in
# a temporary disk-source directory, listed, restored (its digest compared
# with the original's) and removed. Everything it creates is removed again.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
host="$build/bin/vqk_host"
library="$build/lib/libvqk_ora_sbt.so"
[ -x "$host" ] && [ -f "$library" ] || { echo "main job: $host or $library missing; build first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vqk-main-job-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/disk-source"

piece="vqk_demo_piece_1_1"
size=$((5 * 1024 * 1024 + 12345))
block_size=262144
head -c "$size" /dev/urandom >"$work/disk-source/$piece"
cat >"$work/sbt.conf" <<CONF
; Session configuration of the demo: restore from a disk source.
Disk Source: $work/disk-source
CONF
export CONNECT_INFO="$work/sbt.conf"
run_host() { "$host" --library "$library" --trace "$work/trace.txt" --trace-level 1 "$@"; }

echo "== list"
listing=$(run_host list "$piece" missing_piece_1_1)
echo "$listing"
grep -qx "$piece: found (On-Disk Data)" <<<"$listing"
grep -qx "missing_piece_1_1: not found" <<<"$listing"

echo "== restore"
start=$(date +%s.%N)
run_host --block-size "$block_size" --size "$size" restore "$piece" "$work/restored"
end=$(date +%s.%N)
original=$(sha256sum <"$work/disk-source/$piece" | cut -d' ' -f1)
restored=$(sha256sum <"$work/restored" | cut -d' ' -f1)
echo "original sha256: $original"
echo "restored sha256: $restored"
[ "$original" = "$restored" ] || { echo "main job: restored data differs from the piece" >&2; exit 1; }

echo "== remove"
run_host remove "$piece"
[ ! -e "$work/disk-source/$piece" ] || { echo "main job: piece still present after remove" >&2; exit 1; }
run_host list "$piece"

entries=$(grep -c ': ENTER' "$work/trace.txt" || true)
seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
echo "== summary"
echo "piece $piece: $size bytes restored in ${seconds}s with blocks of $block_size bytes; digests match"
echo "piece removed; $entries traced operations in the session trace"
echo "main job: OK"
