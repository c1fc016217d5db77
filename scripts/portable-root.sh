#!/usr/bin/env bash
# Makes the Debian 11 (bullseye) roots of the self-contained Linux build once,
# in a cache folder outside the clone, and prints the path of the one asked
# for. A root that is complete is reused as it is.
#   minbase  debootstrap --variant=minbase: what every Debian system has, and
#            no Boost, log4cplus, ISA-L or OpenSSL 3. Never changed once made
#            (the test that installs into it works on a copy).
#   build    a copy of minbase with GCC 10, CMake 3.18, Boost 1.74 and rpm
#            from bullseye, and static OpenSSL 3, zlib, log4cplus and ISA-L
#            built there (scripts/portable-deps.sh) under /opt/vqk-deps.
# Needs root (debootstrap, chroot). The cache is $VQK_PORTABLE_CACHE, else
# ${XDG_CACHE_HOME:-$HOME/.cache}/vqk-portable.
# Usage: scripts/portable-root.sh minbase|build
set -euo pipefail
scripts=$(cd "$(dirname "$0")" && pwd)
kind=${1:?usage: $0 minbase|build}
case "$kind" in minbase | build) ;; *) echo "usage: $0 minbase|build" >&2; exit 2 ;; esac

# Raise when the recipe below (or in portable-deps.sh) changes, so that an
# older root is not reused.
recipe=1
suite=bullseye
build_packages=(build-essential cmake pkg-config nasm ccache rpm
                libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev libboost-date-time-dev)

log() { echo "portable-root: $*" >&2; }
cache_root=${VQK_PORTABLE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/vqk-portable}
minbase="$cache_root/$suite-minbase-r$recipe"
build="$cache_root/$suite-build-r$recipe"
target=$minbase
[ "$kind" = build ] && target=$build
if [ -f "$target.complete" ]; then
  echo "$target"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { log "making a Debian root needs root"; exit 1; }
command -v debootstrap >/dev/null || { log "debootstrap is not installed (scripts/install-deps.sh --tests)"; exit 1; }
mkdir -p "$cache_root"
# One maker at a time; a second one waits and then finds the root complete.
exec 9>"$cache_root/.lock"
flock 9

# Unmounts whatever is still mounted below a directory (debootstrap mounts
# /proc in its target and leaves it so when it fails), then removes it,
# never crossing into another file system.
remove_tree() {
  local dir=$1 mount_point
  [ -e "$dir" ] || return 0
  awk -v dir="$dir/" 'index($2, dir) == 1 { print $2 }' /proc/mounts | sort -r |
    while read -r mount_point; do umount -l "$mount_point" || true; done
  rm -rf --one-file-system "$dir"
}
work=""
trap '[ -z "$work" ] || remove_tree "$work"' EXIT

make_minbase() {
  [ -f "$minbase.complete" ] && return 0
  local uri keyring start
  read -r uri keyring < <("$scripts/debian-mirror.sh")
  work=$(mktemp -d "$cache_root/minbase.XXXXXX")
  start=$(date +%s)
  log "debootstrap --variant=minbase $suite from $uri; this takes a few minutes"
  debootstrap --variant=minbase --keyring="$keyring" "$suite" "$work/root" "$uri" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 40 "$work/debootstrap.log" >&2; exit 1; }
  remove_tree "$minbase"
  mv "$work/root" "$minbase"
  remove_tree "$work"
  work=""
  touch "$minbase.complete"
  log "made in $(( $(date +%s) - start )) s: $minbase"
}

make_build() {
  [ -f "$build.complete" ] && return 0
  local uri keyring start
  read -r uri keyring < <("$scripts/debian-mirror.sh")
  work=$(mktemp -d "$cache_root/build.XXXXXX")
  start=$(date +%s)
  cp -a "$minbase" "$work/root"
  # The sources of the static libraries come from bookworm.
  echo "deb-src $uri bookworm main" >"$work/root/etc/apt/sources.list.d/vqk-sources.list"
  log "installing ${build_packages[*]} into the build root"
  "$scripts/portable-run.sh" "$work/root" sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends ${build_packages[*]} && apt-get clean" \
    >"$work/apt.log" 2>&1 || { tail -n 40 "$work/apt.log" >&2; exit 1; }
  mkdir -p "$work/root/opt/vqk-deps-build"
  cp "$scripts/portable-deps.sh" "$scripts/../cmake/portable_libstdcxx_waits.h" "$work/root/opt/vqk-deps-build/"
  "$scripts/portable-run.sh" "$work/root" /opt/vqk-deps-build/portable-deps.sh /opt/vqk-deps-build
  rm -rf "$work/root/opt/vqk-deps-build"
  remove_tree "$build"
  mv "$work/root" "$build"
  remove_tree "$work"
  work=""
  touch "$build.complete"
  log "made in $(( $(date +%s) - start )) s: $build"
}

make_minbase
[ "$kind" = build ] && make_build
echo "$target"
