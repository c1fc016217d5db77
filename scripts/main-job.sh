#!/usr/bin/env bash
# The main job, run on an existing build tree. Usage: scripts/main-job.sh BUILD_DIR
#
# Backs a generated file up to a KV-Relay and back through the SBT library,
# loaded by the host program the way the database loads it, and its proxy
# program: the KV-Relay stand-in is started on a free loopback port with a
# fresh store, a session configuration is written for it, and the piece is
# backed up, listed, restored (digests compared), removed and listed again.
# Everything it starts is stopped and everything it creates is removed.
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
host="$build/bin/vqk_host"
relay="$build/bin/kvrelay_sim"
library="$build/lib/libvqk_ora_sbt.so"
for file in "$host" "$relay" "$library"; do
    [ -f "$file" ] || { echo "main job: $file missing; build first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vqk-main-job-XXXXXX")
relay_pid=
cleanup() {
    if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The stand-in: one user allowed to use one backup set.
cat >"$work/users.conf" <<USERS
user rman demo-password
set 1 ORCL_DAILY
grant rman 1
USERS
"$relay" --store "$work/store" --users "$work/users.conf" --port 0 >"$work/relay.out" 2>&1 &
relay_pid=$!
for _ in $(seq 1 100); do
    grep -q '^ready$' "$work/relay.out" 2>/dev/null && break
    kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.out" >&2; echo "main job: the stand-in did not start" >&2; exit 1; }
    sleep 0.1
done
port=$(sed -n 's/^stream port //p' "$work/relay.out")
[ -n "$port" ] || { echo "main job: the stand-in reported no port" >&2; exit 1; }
echo "== KV-Relay stand-in listening on 127.0.0.1:$port (store $work/store)"

cat >"$work/sbt.conf" <<CONF
; Session configuration of the demo: the stand-in on the loopback interface.
KV-Relay:   http://127.0.0.1:$port
User:       rman
Password:   demo-password
Backup Set: orcl_daily
CONF
export CONNECT_INFO="$work/sbt.conf"
run_host() { "$host" --library "$library" --trace "$work/trace.txt" --trace-level 1 "$@"; }
seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.3f", e - s }'; }

piece="vqk_demo_$(date +%Y%m%d%H%M%S)_1_1"
size=$((40 * 1024 * 1024 + 12345))
block_size=262144
head -c "$size" /dev/urandom >"$work/datafile"

echo "== backup"
start=$(date +%s.%N)
run_host --block-size "$block_size" backup "$work/datafile" "$piece"
backup_seconds=$(seconds_since "$start")

echo "== list"
listing=$(run_host list "$piece" missing_piece_1_1)
echo "$listing"
grep -qx "$piece: found (KV-Relay: ORCL_DAILY)" <<<"$listing"
grep -qx "missing_piece_1_1: not found" <<<"$listing"

echo "== restore"
start=$(date +%s.%N)
run_host --block-size "$block_size" --size "$size" restore "$piece" "$work/restored"
restore_seconds=$(seconds_since "$start")
original=$(sha256sum <"$work/datafile" | cut -d' ' -f1)
restored=$(sha256sum <"$work/restored" | cut -d' ' -f1)
echo "original sha256: $original"
echo "restored sha256: $restored"
[ "$original" = "$restored" ] || { echo "main job: restored data differs from the original" >&2; exit 1; }

echo "== remove"
run_host remove "$piece"
listing=$(run_host list "$piece")
echo "$listing"
grep -qx "$piece: not found" <<<"$listing"

kill "$relay_pid"
wait "$relay_pid" 2>/dev/null || true
relay_pid=

rate() { awk -v b="$size" -v s="$1" 'BEGIN { if (s > 0) printf "%.1f", b / 1e6 / s; else print "-" }'; }
entries=$(grep -c ': ENTER' "$work/trace.txt" || true)
echo "== summary"
echo "piece $piece: $size bytes in blocks of $block_size bytes"
echo "backup:  ${backup_seconds}s ($(rate "$backup_seconds") MB/s, host program start included)"
echo "restore: ${restore_seconds}s ($(rate "$restore_seconds") MB/s, host program start included); digests match"
echo "piece removed and no longer listed; stand-in stopped; $entries traced operations in the session trace"
echo "main job: OK"
