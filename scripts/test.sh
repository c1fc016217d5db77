#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the normal
# build and in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# The normal build's tests include the Debian package's: it is built in
# build/package, checked with lintian, and (as root) installed, self-tested
# and removed again. Then the Windows files are cross-built in build-win and
# their tests run under Wine, against the normal build's stand-in.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh --tests

scripts/build.sh build -DVQK_BUILD_TESTS=ON -DVQK_BUILD_BENCHMARKS=ON
scripts/package.sh build/package
(cd build && ctest --output-on-failure -j "$(nproc)")

VQK_NATIVE_KVRELAY_SIM="$root/build/bin/kvrelay_sim" scripts/build-windows.sh build-win
(cd build-win && ctest --output-on-failure -j "$(nproc)")

scripts/build.sh build-asan -DVQK_SANITIZE=ON -DVQK_BUILD_TESTS=ON -DVQK_BUILD_BENCHMARKS=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$(nproc)")
