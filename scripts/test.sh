#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the normal
# build and in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# The normal build's tests include the Debian package's: it is built in
# build/package, checked with lintian, and (as root) installed, self-tested
# and removed again; then the normal build gets a 60-second soak
# (scripts/soak.sh). A third tree, built with Clang, checks the lock
# annotations at compile time and runs the tests of the threaded code under
# ThreadSanitizer. Then the Windows files are cross-built in build-win and
# their tests run under Wine, against the normal build's stand-in, and the
# self-contained Linux files are built in build-portable, checked and tried
# in a minimal Debian 11 root. Last, every fuzzer runs for 20 seconds
# (scripts/fuzz.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$(date +%s)
stage() { echo "test.sh: $* at $(( $(date +%s) - started )) s"; }
scripts/install-deps.sh --tests
stage "packages installed"

# The Debian 11 roots of the self-contained build are made (or found in the
# cache) while the normal tree builds: debootstrap and apt mostly wait on the
# network. Where this fails, scripts/build-portable.sh tries again and says why.
roots_log=$(mktemp "${TMPDIR:-/tmp}/vqk-portable-roots-XXXXXX.log")
roots_pid=""
if [ "$(id -u)" -eq 0 ]; then
  # A session of its own, so that an early end of this script stops it whole.
  setsid scripts/portable-root.sh build >"$roots_log" 2>&1 &
  roots_pid=$!
  trap '[ -z "$roots_pid" ] || kill -- -"$roots_pid" 2>/dev/null || true' EXIT
fi

scripts/build.sh build -DVQK_BUILD_TESTS=ON -DVQK_BUILD_BENCHMARKS=ON
scripts/package.sh build/package
(cd build && ctest --output-on-failure -j "$(nproc)")
# Four channels backing up and restoring through the host program with faults
# injected, for VQK_SOAK_SECONDS (60 by default).
VQK_BUILD_DIR=build scripts/soak.sh "${VQK_SOAK_SECONDS:-60}"
stage "normal build, package, tests and soak done"

VQK_NATIVE_KVRELAY_SIM="$root/build/bin/kvrelay_sim" scripts/build-windows.sh build-win
(cd build-win && ctest --output-on-failure -j "$(nproc)")
stage "Windows files built and tested"

# The self-contained Linux files, built in a cached Debian 11 root: the
# tarball and the RPM, their checks (dependencies, symbol versions, paths,
# exports, the RPM's requirements), rpmlint, and the installation and
# self-test in a minimal Debian 11 root. Skipped with a SKIP line where this
# machine may not chroot.
if [ -n "$roots_pid" ] && ! wait "$roots_pid"; then
  echo "test.sh: making the Debian 11 roots in the background failed:"
  tail -n 20 "$roots_log"
fi
roots_pid=""
rm -f "$roots_log"
portable=0
scripts/build-portable.sh build-portable || portable=$?
if [ "$portable" -eq 0 ]; then
  scripts/check-portable.sh build-portable
  packaging/testing/rpmlint_test.sh build-portable packaging/testing/rpmlint-accepted.txt
  packaging/testing/portable_install_test.sh build-portable "$root/build/bin/kvrelay_sim" || [ $? -eq 77 ]
elif [ "$portable" -ne 77 ]; then
  exit "$portable"
fi
stage "self-contained Linux files built and tested"

scripts/build.sh build-asan -DVQK_SANITIZE=ON -DVQK_BUILD_TESTS=ON -DVQK_BUILD_BENCHMARKS=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$(nproc)")
stage "ASan/UBSan tree built and tested"

# The transports, the session core, the proxy's handlers and the stand-in:
# the code that runs threads. Only these programs are built in this tree, and
# ctest runs only their cases (each case is labelled with its program).
tsan_tests=(
  call_dispatcher_test stream_frame_test tls_stream_test stream_dispatch_conn_test stream_dispatcher_test http_dispatcher_test
  hessian_client_api_obj_test
  sbtcommander_test commander_operations_test backup_stream_test restore_stream_test inprocess_library_test
  oper_handlers_test chldexec_test sbtexec_test
  kvrelay_sim_options_test kvrelay_user_config_test kvrelay_call_log_test kvrelay_piece_store_test
  kvrelay_frame_codec_test kvrelay_binary_spans_test kvrelay_binary_preview_test kvrelay_object_registry_test
  kvrelay_call_processor_test kvrelay_stream_connection_test kvrelay_sim_test
)
VQK_BUILD_TARGETS="vqk_ora_sbt vqk_ora_sbt_proxy kvrelay_sim ${tsan_tests[*]}" \
  scripts/build.sh build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVQK_TSAN=ON \
    -DVQK_THREAD_SAFETY_ANALYSIS=ON -DVQK_BUILD_TESTS=ON -DVQK_BUILD_BENCHMARKS=OFF
labels="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
# Clang 14's ThreadSanitizer cannot map its shadow memory when the kernel
# randomises more than 28 bits of the address space; such runs go without
# address randomisation.
norandom=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
  norandom=(setarch "$(uname -m)" -R)
fi
# The proxy leaves its commander alive when the library closes the pipe, and
# with it the finished I/O thread of a connection that never got established;
# that is how the process is meant to end, so thread leaks are not reported.
# Every process writes its reports to a file: the tests do not check the exit
# status of every process they start (the stand-in behind a test, say), so
# any report file fails the run too.
reports="$root/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
(cd build-tsan && TSAN_OPTIONS="suppressions=$root/scripts/tsan.supp:report_thread_leaks=0:second_deadlock_stack=1:log_path=$reports/report" \
    "${norandom[@]}" ctest --output-on-failure -j "$(nproc)" -L "$labels") || status=$?
if compgen -G "$reports/report*" >/dev/null; then
  cat "$reports"/report*
  echo "ThreadSanitizer reported the above (files in $reports)"
  [ "$status" -ne 0 ] || status=1
fi

stage "ThreadSanitizer tree built and tested"

scripts/fuzz.sh 20 || status=$?
stage "fuzzers done"
exit "$status"
