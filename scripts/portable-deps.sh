#!/bin/sh
# Runs inside the build root that scripts/portable-root.sh makes. Builds the
# libraries that the self-contained Linux files link statically but bullseye
# has no static archive of (log4cplus, ISA-L), none new enough of (zlib
# 1.2.12 for crc32_combine_op) or no version 3 of (OpenSSL), from Debian's
# bookworm source packages (the archive no longer serves all of bullseye's),
# into /opt/vqk-deps. All of it position-independent: the SBT library is a
# shared object.
# Usage (inside the root): portable-deps.sh WORK_DIR
# (WORK_DIR holds this script and cmake/portable_libstdcxx_waits.h.)
set -eu
work=${1:?usage: $0 WORK_DIR}
prefix=/opt/vqk-deps
log() { echo "portable-deps: $*" >&2; }
cd "$work"
mkdir -p "$prefix/include/isa-l" "$prefix/lib"

log "fetching the sources of openssl, zlib, log4cplus and libisal (bookworm)"
apt-get source -q openssl/bookworm zlib/bookworm log4cplus/bookworm libisal/bookworm >source.log 2>&1 ||
  { cat source.log >&2; exit 1; }

log "building zlib"
(cd zlib-* && CFLAGS="-O2 -fPIC" ./configure --static --prefix="$prefix" && make -j2 libz.a && make install) \
  >zlib.log 2>&1 || { tail -n 40 zlib.log >&2; exit 1; }

# OPENSSLDIR is where the library would look for its configuration file and
# default CA certificates, ENGINESDIR and MODULESDIR (below the prefix) for
# engines and providers: system places only root may write, never a folder of
# this build. No configuration file is read unless asked for, and the SBT
# library never asks; it trusts certificates from fixed places of its own.
log "building OpenSSL; this takes a few minutes"
(cd openssl-3.* && ./Configure linux-x86_64 no-shared no-tests no-autoload-config -fPIC \
   --openssldir=/etc/ssl --prefix=/usr/local --libdir=lib \
   && make -j2 build_libs && make install_dev DESTDIR="$work/openssl-dest") >openssl.log 2>&1 ||
  { tail -n 40 openssl.log >&2; exit 1; }
cp -R "$work/openssl-dest/usr/local/include/openssl" "$prefix/include/"
cp openssl-3.*/libcrypto.a openssl-3.*/libssl.a "$prefix/lib/"

# Source paths map to "." in what the compiler records (__FILE__ in log
# messages and assertions). Its timed waits are built as the project's are
# (portable_libstdcxx_waits.h, beside this script).
log "building log4cplus"
(cmake -S log4cplus-2.* -B log4cplus-build -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
   -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
   -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work=. -include bits/c++config.h -include $work/portable_libstdcxx_waits.h" \
   -DWITH_UNIT_TESTS=OFF -DLOG4CPLUS_BUILD_TESTING=OFF -DLOG4CPLUS_BUILD_LOGGINGSERVER=OFF \
   -DLOG4CPLUS_ENABLE_DECORATED_LIBRARY_NAME=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
   && cmake --build log4cplus-build -j2 && cmake --install log4cplus-build) >log4cplus.log 2>&1 ||
  { tail -n 40 log4cplus.log >&2; exit 1; }
# The archive under the name its pkg-config file gives (-llog4cplus), and
# none of the links to a shared library it never built.
mv "$prefix"/lib/liblog4cplus-*.a "$prefix/lib/liblog4cplus.a"
rm -f "$prefix"/lib/liblog4cplus*.so*

log "building ISA-L"
(cd libisal-* && make -f Makefile.unx -j2 lib CFLAGS_="-Wall -fPIC -ffile-prefix-map=$work=.") >isal.log 2>&1 ||
  { tail -n 40 isal.log >&2; exit 1; }
cp libisal-*/bin/isa-l.a "$prefix/lib/libisal.a"
cp libisal-*/include/*.h "$prefix/include/isa-l/"

for source in openssl-3.* zlib-* log4cplus-2.* libisal-*; do
  [ -d "$source" ] && echo "$source"
done >"$prefix/VERSIONS"
