#!/usr/bin/env bash
# Soak test on an existing build tree. Usage: scripts/soak.sh [SECONDS] (default 60)
#
# Four channels run in parallel against one KV-Relay stand-in, each through
# the host program vqk_host (one session, and so one proxy, per run): back up
# a piece of random size (0 bytes, 1 byte, a block less one, a block, or many
# blocks with a remainder), list it, restore it and compare every byte
# (padding included), remove it and list it again. The stand-in injects
# faults at some calls (--fault-call, every Nth call of a method): a backup
# that fails must not be listed; a restore, listing or removal that fails is
# tried again. Meanwhile the resident memory and open descriptors of the
# proxies and of the stand-in are sampled; they must stay flat over the run,
# and no proxy may be left running at its end. The figures are printed at the
# end (and written to VQK_SOAK_REPORT when that is set). Exit status 0 only
# when every check passed.
#
# Environment: VQK_BUILD_DIR (default build), VQK_SOAK_BLOCK (block size,
# default 65536), VQK_SOAK_REPORT (a file for the figures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case "$seconds" in '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 1 ;; esac
build=$(cd "${VQK_BUILD_DIR:-$root/build}" && pwd)
block=${VQK_SOAK_BLOCK:-65536}
host="$build/bin/vqk_host"
relay="$build/bin/kvrelay_sim"
library="$build/lib/libvqk_ora_sbt.so"
proxy="$build/tarsel/vqk_ora_sbt_proxy"
for file in "$host" "$relay" "$library" "$proxy"; do
    [ -x "$file" ] || [ -f "$file" ] || { echo "soak: $file missing; build first" >&2; exit 1; }
done
channels=4
# The kernel's short name of the proxy program (15 characters at most).
proxy_name=$(basename "$proxy" | cut -c1-15)

work=$(mktemp -d "${TMPDIR:-/tmp}/vqk-soak-XXXXXX")
relay_pid=
sampler_pid=
channel_pids=()
cleanup() {
    for pid in "${channel_pids[@]}" $sampler_pid; do
        kill "$pid" 2>/dev/null || true
    done
    if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then
        kill -CONT "$relay_pid" 2>/dev/null || true
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Faults at some calls, each every Nth call of its method over the whole
# server. None of them strikes after a piece is committed, so a backup the
# host saw fail is never in the store.
faults=(
    StartBackup:%29:fault SendMoreData:%97:fault SendMoreData:%151:close SendMoreData:%199:crc
    SendMoreData:%503:hold CommitBackup:%23:fault StartRestore:%31:crc ReceiveMore:%89:close
    ReceiveMore:%131:crc ReceiveMore:%307:fault backed_up_files:%41:fault delete_files:%43:close
)
fault_args=()
for f in "${faults[@]}"; do
    fault_args+=(--fault-call "$f")
done

cat >"$work/users.conf" <<USERS
user soak soak-password
set 1 SOAK
grant soak 1
USERS
# A session whose connection broke before it could release its objects is
# released by the stand-in once unused for idle_release seconds, as an
# appliance would; until then it holds its open piece.
idle_release=10
"$relay" --store "$work/store" --users "$work/users.conf" --port 0 --call-log "$work/calls.log" \
    --idle-release "$idle_release" "${fault_args[@]}" >"$work/relay.out" 2>&1 &
relay_pid=$!
for _ in $(seq 1 100); do
    grep -q '^ready$' "$work/relay.out" 2>/dev/null && break
    kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.out" >&2; echo "soak: the stand-in did not start" >&2; exit 1; }
    sleep 0.1
done
port=$(sed -n 's/^stream port //p' "$work/relay.out")
[ -n "$port" ] || { echo "soak: the stand-in reported no port" >&2; exit 1; }
cat >"$work/sbt.conf" <<CONF
KV-Relay:   http://127.0.0.1:$port
User:       soak
Password:   soak-password
Backup Set: SOAK
CONF
export CONNECT_INFO="$work/sbt.conf"

rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
fds_of() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# The proxies of this run: the proxy program with this run's configuration in
# its environment (a proxy another test started does not count).
our_proxies() {
    local pid
    for pid in $(pgrep -x "$proxy_name" || true); do
        [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$proxy" ] || continue
        if grep -qxzF "CONNECT_INFO=$CONNECT_INFO" "/proc/$pid/environ" 2>/dev/null; then echo "$pid"; fi
    done
    return 0
}
SECONDS=0
end=$seconds
relay_rss_start=$(rss_of "$relay_pid")
relay_fds_start=$(fds_of "$relay_pid")

# Samples the stand-in, "seconds-since-start relay pid rss-KiB fds", four
# times a second.
sampler() {
    while :; do
        echo "$SECONDS relay $relay_pid $(rss_of "$relay_pid") $(fds_of "$relay_pid")"
        sleep 0.25
    done >>"$work/samples"
}
sampler &
sampler_pid=$!

# One channel: pieces one after another until the time is up. Every outcome
# is one line in the channel's log: "ok SIZE", "failed-backup SIZE", "retry
# STEP", "error TEXT".
# A proxy lives only as long as its host's session, a fraction of a second:
# while the host runs, its child (the proxy) is sampled every 20 ms with
# shell built-ins, "seconds-since-start proxy pid rss-KiB fds", into the
# channel's own file.
run_host() {
    "$host" --library "$library" --block-size "$block" "$@" &
    local pid=$! kids proxy key value rest rss fds stat name parent
    while kill -0 "$pid" 2>/dev/null; do
        kids=
        read -r kids 2>/dev/null <"/proc/$pid/task/$pid/children" || true
        for proxy in $kids; do
            # Only the host's own child that runs the proxy program (a forked
            # child before its exec does not count).
            stat=
            read -r stat 2>/dev/null <"/proc/$proxy/stat" || true
            read -r _ name _ parent _ <<<"$stat"
            [ "$parent" = "$pid" ] && [ "$name" = "($proxy_name)" ] || continue
            rss=
            while read -r key value rest; do
                if [ "$key" = VmRSS: ]; then rss=$value; break; fi
            done 2>/dev/null <"/proc/$proxy/status" || true
            fds=("/proc/$proxy/fd/"*)
            [ -z "$rss" ] || echo "$SECONDS proxy $proxy $rss ${#fds[@]}" >>"$work/samples.$channel_number"
        done
        sleep 0.02
    done
    wait "$pid"
}
random() { echo $(((RANDOM << 15 | RANDOM) % $1)); }
channel() {
    channel_number=$1
    shopt -s nullglob
    local c=$1 n=0 size kind name in="$work/in.$1" out="$work/out.$1" expect="$work/expect.$1" log="$work/log.$1"
    local listed tries restored
    while [ "$SECONDS" -lt "$end" ]; do
        n=$((n + 1))
        name="soak_c${c}_$n"
        kind=$(random 5)
        case $kind in
            0) size=0 ;;
            1) size=1 ;;
            2) size=$((block - 1)) ;;
            3) size=$block ;;
            4) size=$(((2 + $(random 39)) * block + $(random "$block"))) ;;
        esac
        head -c "$size" /dev/urandom >"$in"
        # The last block goes out padded with zeros, and comes back so.
        cp "$in" "$expect"
        truncate -s $(((size + block - 1) / block * block)) "$expect"
        if ! run_host backup "$in" "$name" >"$out.txt" 2>&1; then
            echo "failed-backup $size $(tail -n 1 "$out.txt")" >>"$log"
            listed=
            for tries in 1 2 3 4 5; do
                if run_host list "$name" >"$out.txt" 2>&1; then listed=$(cat "$out.txt"); break; fi
                echo "retry list" >>"$log"
            done
            case "$listed" in
                "$name: not found") ;;
                *) echo "error failed backup of $name is listed or cannot be listed: $listed" >>"$log" ;;
            esac
            continue
        fi
        for tries in 1 2 3 4 5; do
            if run_host list "$name" >"$out.txt" 2>&1; then break; fi
            echo "retry list" >>"$log"
        done
        grep -q "^$name: found" "$out.txt" || echo "error committed piece $name is not listed: $(cat "$out.txt")" >>"$log"
        # A large piece meets a fault on most restores (faults strike every
        # Nth ReceiveMore over the whole server), so a restore is tried often.
        restored=
        for tries in $(seq 1 20); do
            rm -f "$out"
            if run_host restore "$name" "$out" >"$out.txt" 2>&1; then restored=yes; break; fi
            echo "retry restore $(tail -n 1 "$out.txt")" >>"$log"
        done
        if [ -z "$restored" ]; then
            echo "error piece $name ($size bytes) could not be restored in 20 tries: $(tail -n 1 "$out.txt")" >>"$log"
        elif cmp -s "$expect" "$out"; then
            echo "ok $size" >>"$log"
        else
            echo "error piece $name ($size bytes) restored with other bytes" >>"$log"
        fi
        for tries in 1 2 3 4 5; do
            if run_host remove "$name" >"$out.txt" 2>&1; then break; fi
            echo "retry remove $(tail -n 1 "$out.txt")" >>"$log"
        done
        for tries in 1 2 3 4 5; do
            if run_host list "$name" >"$out.txt" 2>&1; then break; fi
            echo "retry list" >>"$log"
        done
        grep -qx "$name: not found" "$out.txt" || echo "error removed piece $name still listed: $(cat "$out.txt")" >>"$log"
    done
}
for c in $(seq 1 $channels); do
    : >"$work/log.$c"
    channel "$c" &
    channel_pids+=($!)
done
for pid in "${channel_pids[@]}"; do
    wait "$pid"
done
channel_pids=()
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
sampler_pid=

# The stand-in at rest again: every session's connection is closed and
# every forgotten object released.
sleep $((idle_release + 2))
relay_rss_end=$(rss_of "$relay_pid")
relay_fds_end=$(fds_of "$relay_pid")
left=$(our_proxies)

# Figures and checks.
logs=("$work"/log.*)
count() { cat "${logs[@]}" | grep -c "$1" || true; }
pieces_ok=$(count '^ok ')
pieces_failed=$(count '^failed-backup ')
retries=$(count '^retry ')
bytes=$(cat "${logs[@]}" | awk '$1 == "ok" { s += $2 } END { printf "%d", s }')
injected=$(grep -c '(injected ' "$work/calls.log" || true)
by_kind=$(grep -o '(injected [a-z]* at [A-Za-z_]*' "$work/calls.log" | sed 's/(injected //' | sort | uniq -c |
          awk '{ printf "%s%s %s %s %s", sep, $1, $2, $3, $4; sep = ", " }')
# Flat: the most the proxies (and the stand-in) held in the last quarter of
# the run is compared with the most in the first quarter.
quarter=$((seconds / 4))
[ "$quarter" -gt 0 ] || quarter=1
figures() { # kind field(4 rss, 5 fds) first|last
    awk -v kind="$1" -v f="$2" -v q="$quarter" -v total="$seconds" -v which="$3" '
        $2 == kind && $f != "" {
            if ((which == "first" && $1 < q) || (which == "last" && $1 >= total - q)) { if ($f > m) m = $f; seen = 1 }
        }
        END { if (seen) printf "%d", m; else printf "-" }' "$work"/samples*
}
proxy_count=$(cat "$work"/samples* | awk '$2 == "proxy" { print $3 }' | sort -u | wc -l)
proxy_samples=$(cat "$work"/samples* | awk '$2 == "proxy"' | wc -l)
proxy_rss_first=$(figures proxy 4 first); proxy_rss_last=$(figures proxy 4 last)
proxy_fds_first=$(figures proxy 5 first); proxy_fds_last=$(figures proxy 5 last)
relay_rss_first=$(figures relay 4 first); relay_rss_last=$(figures relay 4 last)

problems=()
while read -r line; do
    problems+=("$line")
done < <(cat "${logs[@]}" | sed -n 's/^error //p')
[ "$pieces_ok" -gt 0 ] || problems+=("no piece was backed up and restored")
[ "$injected" -gt 0 ] || problems+=("no fault was injected")
[ -z "$left" ] || problems+=("proxies left running: $(echo $left)")
kill -0 "$relay_pid" 2>/dev/null || problems+=("the stand-in is gone")
grows() { # first last: more than a fifth and 4 MiB more
    [ "$1" != "-" ] && [ "$2" != "-" ] && [ "$2" -gt $(($1 + $1 / 5 + 4096)) ]
}
if grows "$proxy_rss_first" "$proxy_rss_last"; then
    problems+=("the proxies' resident memory grew: $proxy_rss_first KiB in the first quarter, $proxy_rss_last KiB in the last")
fi
if [ "$proxy_fds_first" != "-" ] && [ "$proxy_fds_last" != "-" ] && [ "$proxy_fds_last" -gt "$proxy_fds_first" ]; then
    problems+=("the proxies' open descriptors grew: $proxy_fds_first in the first quarter, $proxy_fds_last in the last")
fi
if grows "$relay_rss_first" "$relay_rss_last"; then
    problems+=("the stand-in's resident memory grew: $relay_rss_first KiB in the first quarter, $relay_rss_last KiB in the last")
fi
[ "$relay_fds_end" -le "$relay_fds_start" ] ||
    problems+=("the stand-in holds $relay_fds_end descriptors at rest after the run, $relay_fds_start before")

report=$(cat <<REPORT
soak: $seconds s, $channels channels, block $block bytes
soak: pieces backed up, restored byte for byte and removed: $pieces_ok ($bytes bytes of data)
soak: backups that failed on an injected fault (none listed afterwards): $pieces_failed
soak: restores, listings and removals tried again after a fault: $retries
soak: faults injected by the stand-in: $injected ($by_kind)
soak: proxies sampled: $proxy_count ($proxy_samples samples); most resident memory $proxy_rss_first KiB in the first quarter, $proxy_rss_last KiB in the last; most open descriptors $proxy_fds_first / $proxy_fds_last
soak: stand-in resident memory $relay_rss_start KiB at the start, most $relay_rss_first KiB in the first quarter, $relay_rss_last KiB in the last, $relay_rss_end KiB at rest at the end
soak: stand-in open descriptors $relay_fds_start at the start, $relay_fds_end at rest at the end
soak: proxies left running: ${left:-none}
REPORT
)
echo "$report"
[ -z "${VQK_SOAK_REPORT:-}" ] || echo "$report" >"$VQK_SOAK_REPORT"
if [ "${#problems[@]}" -gt 0 ]; then
    printf 'soak: FAILED: %s\n' "${problems[@]}" | head -n 50
    [ -z "${VQK_SOAK_REPORT:-}" ] || printf 'soak: FAILED: %s\n' "${problems[@]}" >>"$VQK_SOAK_REPORT"
    exit 1
fi
echo "soak: passed"
