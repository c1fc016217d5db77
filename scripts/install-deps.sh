#!/usr/bin/env bash
# Installs the Debian packages the build and the demo need; with --tests also
# those of the tests (the fuzzers among them), the benchmarks and the Debian
# package; with --fuzz those of the fuzzers (scripts/fuzz.sh).
# Idempotent: asks apt only for what is missing.
# Usage: scripts/install-deps.sh [--tests | --fuzz]
set -euo pipefail

# The fuzzers: clang with libFuzzer and the sanitizers' runtimes.
fuzz_packages=(clang libclang-rt-14-dev)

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
    # the self-contained Linux files: the Debian 11 roots they are built and
    # tried in, the RPM's checks (rpm, rpmlint), the test certificates
    debootstrap rpm rpmlint
    # Clang with its sanitizer runtimes: the ThreadSanitizer tree and the fuzzers
    "${fuzz_packages[@]}"
  )
elif [ "${1:-}" = --fuzz ]; then
  packages+=("${fuzz_packages[@]}")
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--tests | --fuzz]" >&2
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
