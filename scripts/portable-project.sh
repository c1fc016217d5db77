#!/bin/sh
# Runs inside the build root that scripts/portable-root.sh makes (started by
# scripts/build-portable.sh): configures the project in /vqk/src for the
# self-contained Linux files (VQK_PORTABLE, with Debian's hardening flags),
# builds only what the packages hold, installs it into /vqk/stage and makes
# the RPM in /vqk/build with CPack's RPM generator.
set -eu
src=/vqk/src
build=/vqk/build
stage=/vqk/stage
export CCACHE_DIR=/vqk/ccache
mkdir -p "$build"
cd "$src"

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags="$(dpkg-buildflags --get CFLAGS) $cppflags"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
ldflags=$(dpkg-buildflags --get LDFLAGS)

cmake -S "$src" -B "$build" -DVQK_PORTABLE=ON -DVQK_BUILD_TESTS=OFF -DVQK_BUILD_BENCHMARKS=OFF \
  -DVQK_INSTALL_DIR=/tarsel -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >"$build/configure.log" ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j2 --target vqk_package_contents
rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
rm -f "$build"/*.rpm
(cd "$build" && cpack -G RPM >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; exit 1; }
