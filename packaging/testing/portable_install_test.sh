#!/usr/bin/env bash
# The self-contained Linux files on a system that has none of their
# libraries: a copy of the cached minimal Debian 11 root (debootstrap
# --variant=minbase: glibc 2.31, no Boost, log4cplus, ISA-L or OpenSSL 3).
# The tarball is unpacked there and installed with its install.sh; inside
# the root (chroot) the administrator makes a key file and encrypts a
# password, and the installed `vqk_host check` runs against the KV-Relay
# stand-in on loopback, over plain TCP and over TLS with a CA file: every
# step of the self-test must pass. Then the RPM is installed into an empty
# root with `rpm --root DIR --nodeps -i`, and its files must be the
# tarball's, byte for byte. Exits 77 (skipped) where it may not chroot.
# Usage: portable_install_test.sh OUT_DIR KVRELAY_SIM
set -euo pipefail
out=${1:?usage: $0 OUT_DIR KVRELAY_SIM}
relay=${2:?usage: $0 OUT_DIR KVRELAY_SIM}
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "a Debian root and chroot need root"
shopt -s nullglob
tarballs=("$out"/vqk-ora-sbt-*-linux-x86_64.tar.gz)
rpms=("$out"/vqk-ora-sbt-*-1.x86_64.rpm)
[ ${#tarballs[@]} -eq 1 ] && [ ${#rpms[@]} -eq 1 ] || fail "expected one tarball and one RPM in $out"
minbase=$("$scripts/portable-root.sh" minbase)
"$scripts/portable-run.sh" "$minbase" /bin/true 2>/dev/null || skip "this machine may not chroot"

work=$(mktemp -d "${TMPDIR:-/tmp}/vqk-portable-test-XXXXXX")
relay_pid=
cleanup() {
  if [ -n "$relay_pid" ]; then
    kill "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
  fi
  # Nothing is mounted there: portable-run.sh mounts in a namespace of its own.
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

target=$work/root
cp -a "$minbase" "$target"
in_root() { "$scripts/portable-run.sh" "$target" "$@"; }
present=$(find "$target/lib" "$target/usr/lib" \( -name 'libboost*' -o -name 'liblog4cplus*' -o -name 'libisal*' \
  -o -name 'libssl.so.3' -o -name 'libcrypto.so.3' \) -print)
[ -z "$present" ] || fail "the minimal root is not minimal: $present"
echo "== root: $(cat "$target/etc/debian_version"), $(in_root ldd --version | head -n 1)"

echo "== unpacking $(basename "${tarballs[0]}") and running its install.sh in the root"
tar -C "$target/opt" -xzf "${tarballs[0]}"
folder=$(basename "${tarballs[0]}" .tar.gz)
[ -f "$target/opt/$folder/LICENSE" ] && [ -f "$target/opt/$folder/INSTALL" ] || fail "LICENSE or INSTALL missing"
in_root "/opt/$folder/install.sh"

echo "== the administrator: key file, encrypted password"
in_root vqk_password_tool create-key >/dev/null
password=portable-test-$$
encrypted=$(printf '%s\n' "$password" | in_root vqk_password_tool encrypt) || fail "vqk_password_tool encrypt failed"

# A CA and a certificate of the stand-in for 127.0.0.1.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vqk portable test CA" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
mkdir -p "$target/etc/vqk"
cp "$work/ca.pem" "$target/etc/vqk/ca.pem"

printf 'user rman %s\nset 3 "ORCL daily"\ngrant rman 3\n' "$password" >"$work/users.conf"
"$relay" --store "$work/store" --users "$work/users.conf" --port 0 --cert "$work/server.pem" --key "$work/server.key" \
  >"$work/relay.out" 2>&1 &
relay_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready$' "$work/relay.out" 2>/dev/null && break
  kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.out"; fail "the stand-in did not start"; }
  sleep 0.1
done
stream_port=$(sed -n 's/^stream port //p' "$work/relay.out")
tls_port=$(sed -n 's/^tls port //p' "$work/relay.out")
[ -n "$stream_port" ] && [ -n "$tls_port" ] || fail "the stand-in reported no ports"

# check NAME ADDRESS [EXTRA LINE]: a configuration from the installed sample,
# and the installed self-test in the root.
check() {
  local config=$target/etc/vqk/$1.conf
  cp "$target/usr/share/doc/vqk-ora-sbt/examples/vqk-ora-sbt.conf" "$config"
  sed -i -e "s|^KV-Relay:.*|KV-Relay: $2|" -e "s|^User:.*|User: rman|" -e "s|^Password:.*|Password: $encrypted|" \
    -e "s|^Backup Set:.*|Backup Set: orcl DAILY|" "$config"
  [ -z "${3:-}" ] || echo "$3" >>"$config"
  echo "== vqk_host check over $1"
  local status=0
  in_root env CONNECT_INFO="/etc/vqk/$1.conf" vqk_host --check-size 3000000 check >"$work/$1.out" 2>&1 || status=$?
  cat "$work/$1.out"
  [ $status -eq 0 ] || fail "vqk_host check over $1 ended with status $status"
  grep -qx 'check: library /tarsel/libvqk_ora_sbt.so' "$work/$1.out" || fail "not the installed library"
  local steps
  steps=$(grep -c '^check: .*: passed' "$work/$1.out") || true
  grep -q '^check: .*: \(FAILED\|skipped\)' "$work/$1.out" && fail "a step of the self-test over $1 did not pass"
  grep -qx "check: this installation can be used: all $steps steps passed" "$work/$1.out" ||
    fail "the self-test over $1 did not find the installation usable"
}
check tcp "http://127.0.0.1:$stream_port"
check tls "https://127.0.0.1:$tls_port" "CA File: /etc/vqk/ca.pem"

echo "== rpm --root DIR --nodeps -i $(basename "${rpms[0]}")"
mkdir -p "$work/rpm-root"
rpm --root "$work/rpm-root" --initdb
rpm --root "$work/rpm-root" --nodeps -i "${rpms[0]}"
# What each holds: path, type and for a file its digest, for a link its target.
listing() {
  (cd "$1" && find tarsel usr -path usr/lib/sysimage -prune -o \( -type f -o -type l \) -print | sort | while IFS= read -r path; do
    if [ -L "$path" ]; then echo "$path -> $(readlink "$path")"; else echo "$path $(sha256sum <"$path" | cut -c1-16)"; fi
  done)
}
listing "$target/opt/$folder" >"$work/tarball.list"
listing "$work/rpm-root" >"$work/rpm.list"
diff -u "$work/tarball.list" "$work/rpm.list" || fail "the RPM's files differ from the tarball's (above)"
cat "$work/rpm.list"
echo "PASS: installed from the tarball into a minimal bullseye root, self-tested over TCP and TLS; the RPM holds the same $(wc -l <"$work/rpm.list") files"
