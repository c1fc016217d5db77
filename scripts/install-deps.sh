#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (Clang
# and its sanitizer runtime for the ThreadSanitizer tree of the tests).
# Idempotent: asks apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config openssl
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev libboost-date-time-dev
  libssl-dev zlib1g-dev libisal-dev liblog4cplus-dev libcrypto++-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
)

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
