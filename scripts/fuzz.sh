#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in a clang tree of their own
# (build-fuzz, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each for SECONDS (60 by default), starting from its seed corpus in
# fuzz/corpus/. Fails when any target crashes, hangs (one input running
# longer than 25 s), runs out of memory (2 GiB) or leaks; what it found is
# kept in build-fuzz/fuzz-runs/<target>/ (crash-*, timeout-*, oom-*, leak-*).
# Prints executions and coverage per target.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 2 ;;
esac
scripts/install-deps.sh --fuzz

CC=clang CXX=clang++ VQK_BUILD_TARGETS=fuzz_all \
  scripts/build.sh build-fuzz -DVQK_BUILD_FUZZERS=ON -DVQK_BUILD_TESTS=OFF -DVQK_BUILD_BENCHMARKS=OFF

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

runs="$root/build-fuzz/fuzz-runs"
mkdir -p "$runs"
failed=()
summary=()
for seeds in "$root"/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  program="$root/build-fuzz/bin/fuzz_$name"
  work="$runs/$name"
  mkdir -p "$work/corpus"
  log="$work/fuzz.log"
  echo "== fuzz_$name: $seconds s"
  status=0
  # The outer limit catches a run that does not stop by itself.
  timeout --kill-after=30 $((seconds + 180)) "$program" -max_total_time="$seconds" -timeout=25 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds" >"$log" 2>&1 ||
    status=$?
  runs_done=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  units=$(find "$work/corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $status)"
    failed+=("fuzz_$name")
    grep -E 'ERROR|SUMMARY|Test unit written|==[0-9]+==' "$log" | head -20 || true
    echo "   log: $log"
  fi
  summary+=("$(printf '%-18s %8s %12s %8s %8s %8s  %s' "$name" "$seconds" "${runs_done:-?}" "${cov:-?}" \
    "${ft:-?}" "$units" "$result")")
done

printf '\n%-18s %8s %12s %8s %8s %8s  %s\n' target seconds executions edges features corpus result
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing FAILED: ${failed[*]}" >&2
  exit 1
fi
