#!/usr/bin/env bash
# Installs the Debian packages the build and the demo need; with --tests also
# those of the tests, the benchmarks and the Debian package.
# Idempotent: asks apt only for what is missing.
# Usage: scripts/install-deps.sh [--tests]
set -euo pipefail

packages=(
  build-essential cmake pkg-config openssl
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev libboost-date-time-dev
  libssl-dev zlib1g-dev libisal-dev liblog4cplus-dev
)
if [ "${1:-}" = --tests ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    # the Debian package: its dependencies (dpkg-shlibdeps), its checks, its man pages
    dpkg-dev file lintian man-db groff-base
    # the ThreadSanitizer tree: Clang and its sanitizer runtime
    clang libclang-rt-14-dev
  )
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--tests]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
