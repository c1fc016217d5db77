#!/usr/bin/env bash
# Installs the tools of the Windows cross build and builds the libraries that
# Debian does not package for mingw-w64 (static OpenSSL 3 and zlib, from
# Debian's own source packages) once into a cache directory outside the clone.
#
# Usage: scripts/build-windows-deps.sh
# Prints the dependency prefix (include/, lib/) as the only line on standard
# output; progress goes to standard error. A prefix that is complete is reused
# as it is. The cache root is $VQK_WINDOWS_DEPS_CACHE, else
# ${XDG_CACHE_HOME:-$HOME/.cache}/vqk-windows-deps.
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)

# Raise when the recipe below changes, so that an older build is not reused.
recipe=2
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
          wine libboost-dev googletest cmake make perl dpkg-dev ca-certificates)

log() { echo "build-windows-deps: $*" >&2; }

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_updated=0
apt_update() {
  if [ "$apt_updated" -eq 0 ]; then
    $sudo apt-get update -q >&2
    apt_updated=1
  fi
}

install_missing() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  apt_update
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

install_missing "${packages[@]}"

target=x86_64-w64-mingw32
cc="$target-gcc-posix"
gcc_version=$("$cc" -dumpversion)
. /etc/os-release
suite=${VERSION_CODENAME:?no release code name in /etc/os-release}

cache_root=${VQK_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/vqk-windows-deps}
prefix="$cache_root/$suite-gcc$gcc_version-r$recipe"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
# One builder at a time; a second one waits and then finds the prefix complete.
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

# Sources of the release suite. The security suite's sources are not served,
# so the release version is asked for by name below.
add_release_sources() {
  local list=/etc/apt/sources.list.d/vqk-$suite-src.sources
  [ -f "$list" ] && return 0
  local uri keyring
  read -r uri keyring < <("$scripts/debian-mirror.sh")
  log "adding deb-src entry for $suite main ($uri)"
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
    "$uri" "$suite" "$keyring" | $sudo tee "$list" >/dev/null
  apt_updated=0
}

work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage"

cd "$work"
if ! apt-get source --download-only --print-uris "openssl/$suite" "zlib/$suite" >/dev/null 2>&1; then
  add_release_sources
  apt_update
fi
log "fetching the sources of openssl/$suite and zlib/$suite"
apt-get source -q "openssl/$suite" "zlib/$suite" >"$work/source.log" 2>&1 || { cat "$work/source.log" >&2; exit 1; }

start=$(date +%s)
openssl_src=$(find "$work" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
zlib_src=$(find "$work" -maxdepth 1 -type d -name 'zlib-*' | head -n1)
[ -n "$openssl_src" ] && [ -n "$zlib_src" ] || { log "source packages not unpacked"; exit 1; }

log "building zlib ($(basename "$zlib_src"))"
(cd "$zlib_src" && CHOST=$target CC=$cc ./configure --static --prefix="$stage" \
   && nice -n 10 make -j2 libz.a && make install) >"$work/zlib.log" 2>&1 || { tail -n 40 "$work/zlib.log" >&2; exit 1; }

log "building OpenSSL ($(basename "$openssl_src")); this takes a few minutes"
# The library compiles in where it would look for its configuration file and
# default CA certificates (OPENSSLDIR), engines and providers (ENGINESDIR and
# MODULESDIR, below the prefix). On Windows a path without a drive is taken
# relative to the current drive, where any user may create folders, so all
# three are Windows folders only administrators can write:
# C:/Program Files/Common Files/SSL, .../lib/engines-3, .../lib/ossl-modules.
# (Configure takes "C:/..." for a relative path and puts the prefix before
# it, so the folder is given relative to the prefix.) The files are installed
# through DESTDIR (which the makefile puts before the prefix as it is, so
# with a slash of its own) and copied into the cache. No configuration file is read
# unless asked for (no-autoload-config), and the library never asks.
# CC is the suffix the cross prefix is put before: x86_64-w64-mingw32-gcc-posix.
openssl_prefix="C:/Program Files/Common Files"
(cd "$openssl_src" && CC=gcc-posix ./Configure mingw64 no-shared no-tests no-autoload-config \
   --openssldir=SSL --cross-compile-prefix=$target- --prefix="$openssl_prefix" --libdir=lib \
   && nice -n 10 make -j2 build_libs && make install_dev DESTDIR="$work/destdir/") >"$work/openssl.log" 2>&1 || {
  tail -n 40 "$work/openssl.log" >&2
  exit 1
}
cp -R "$work/destdir/$openssl_prefix/include/openssl" "$stage/include/"
cp "$work/destdir/$openssl_prefix/lib/libcrypto.a" "$work/destdir/$openssl_prefix/lib/libssl.a" "$stage/lib/"
# No path of this machine may remain in the libraries.
if strings -a "$stage/lib/libcrypto.a" "$stage/lib/libssl.a" | grep -F -e "$work" -e "$cache_root" >&2; then
  log "the OpenSSL libraries name paths of the build machine (above)"
  exit 1
fi
strings -a "$stage/lib/libcrypto.a" | grep -E '^(OPENSSLDIR|ENGINESDIR|MODULESDIR): ' >&2

# Debian's Boost headers, seen through the prefix so that the cross compiler
# never gets /usr/include (the host's C library and OpenSSL headers) on its path.
ln -s /usr/include/boost "$stage/include/boost"

{
  echo "openssl $(basename "$openssl_src" | sed 's/^openssl-//')"
  echo "zlib $(basename "$zlib_src" | sed 's/^zlib-//')"
  echo "compiler $("$cc" --version | head -n1)"
  echo "boost $(dpkg-query -W -f='${Version}' libboost-dev)"
  echo "build seconds $(( $(date +%s) - start ))"
} >"$stage/VERSIONS"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
log "built in $(( $(date +%s) - start )) s: $prefix"
echo "$prefix"
