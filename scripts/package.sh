#!/usr/bin/env bash
# Builds the Debian package vqk-ora-sbt_<version>_<architecture>.deb in a
# build tree of its own, configured for the default installation directory
# and built with Debian's hardening flags, and prints the package's path.
# Only what the package holds is built (no tests, no benchmarks).
# Usage: scripts/package.sh BUILD_DIR [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: $0 BUILD_DIR [extra cmake arguments...]}
shift
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Debian's flags map the current directory out of the debugging information;
# from the source root they are the same wherever the script is started.
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# CPack would otherwise build every target before it installs; the package
# needs only its contents, built here.
VQK_BUILD_TARGETS=vqk_package_contents "$root/scripts/build.sh" "$dir" \
    -DVQK_INSTALL_DIR=/tarsel -DVQK_BUILD_TESTS=OFF -DVQK_BUILD_BENCHMARKS=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DCMAKE_STRIP="$root/packaging/strip-for-debian.sh" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" "$@"

rm -f "$dir"/vqk-ora-sbt_*.deb
(cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log"; exit 1; }
ls "$dir"/vqk-ora-sbt_*.deb
