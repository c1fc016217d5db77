#!/usr/bin/env bash
# Installs the package in PACKAGE_DIR into this machine as an administrator
# would (apt-get, which resolves its computed dependencies), plays the
# administrator (key file, encrypted password, a configuration made from the
# sample), runs the installed self-test against a KV-Relay stand-in with the
# installed files only, then removes the package and checks that nothing of
# it is left but the administrator's own configuration and key file.
# Needs root; exits 77 (skipped) without it, and also when the machine has
# an installation of its own, which it never touches. The package is always
# removed again, and everything the test created with it.
# Usage: package_install_test.sh PACKAGE_DIR KVRELAY_SIM
set -euo pipefail
dir=${1:?usage: $0 PACKAGE_DIR KVRELAY_SIM}
relay=${2:?usage: $0 PACKAGE_DIR KVRELAY_SIM}
name=vqk-ora-sbt
install_dir=/tarsel

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
installed() { dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null | grep -qvx 'not-installed'; }
installed && skip "$name is installed on this machine; the test leaves it alone"
[ -e "$install_dir" ] && skip "$install_dir exists on this machine; the test leaves it alone"
shopt -s nullglob
packages=("$dir"/${name}_*.deb)
[ ${#packages[@]} -eq 1 ] || fail "expected one package in $dir, found ${#packages[@]}"
package=$(cd "$(dirname "${packages[0]}")" && pwd)/$(basename "${packages[0]}")

work=$(mktemp -d "${TMPDIR:-/tmp}/vqk-package-test-XXXXXX")
relay_pid=
cleanup() {
    if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
    fi
    if installed; then
        echo "cleanup: purging $name"
        dpkg --purge "$name" >/dev/null 2>&1 || echo "cleanup: dpkg --purge $name failed"
    fi
    # The administrator's files this test made in the installation directory.
    rm -f "$install_dir/password.key"
    rmdir "$install_dir" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
# A test stopped by a signal (a time-out) still removes the package.
trap 'exit 143' TERM INT HUP

echo "== package $package"
dpkg-deb --field "$package"
# What exists before the installation: the package may share directories
# such as /usr/share/man/man1 with others, but must leave nothing of its own.
dpkg-deb --fsys-tarfile "$package" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d' >"$work/contents"
while IFS= read -r path; do
    [ -e "$path" ] && echo "$path"
done <"$work/contents" >"$work/existing-before"

echo "== apt-get install $package"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "$package" >"$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log"; fail "apt-get install failed"; }
installed || fail "$name is not installed after apt-get install"

for file in "$install_dir/libvqk_ora_sbt.so" "$install_dir/vqk_ora_sbt_proxy" "$install_dir/vqk_password_tool" \
            /usr/bin/vqk_host /usr/share/man/man1/vqk_host.1.gz /usr/share/man/man1/vqk_password_tool.1.gz \
            /usr/share/man/man5/vqk-ora-sbt.5.gz /usr/share/doc/$name/copyright \
            /usr/share/doc/$name/changelog.gz /usr/share/doc/$name/examples/vqk-ora-sbt.conf; do
    [ -f "$file" ] || fail "$file is not installed"
done
[ -x "$install_dir/vqk_ora_sbt_proxy" ] && [ -x /usr/bin/vqk_host ] && [ -x "$install_dir/vqk_password_tool" ] ||
    fail "an installed program is not executable"
[ "$(readlink /usr/bin/vqk_password_tool)" = "$install_dir/vqk_password_tool" ] ||
    fail "/usr/bin/vqk_password_tool is not a link to $install_dir/vqk_password_tool"
[ -e "$install_dir/password.key" ] && fail "the package must not bring a key file"

# Only the installed files from here on: a bare environment, no build tree.
run() { env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"; }

echo "== the administrator: key file, encrypted password, configuration from the sample"
run vqk_password_tool create-key >/dev/null 2>&1 || fail "vqk_password_tool create-key failed"
[ "$(stat -c %a "$install_dir/password.key")" = 600 ] || fail "the key file is not private"
password=package-test-$$
encrypted=$(printf '%s\n' "$password" | run vqk_password_tool encrypt) ||
    fail "vqk_password_tool encrypt failed"

cat >"$work/users.conf" <<USERS
user rman $password
set 3 "ORCL daily"
grant rman 3
USERS
"$relay" --store "$work/store" --users "$work/users.conf" --port 0 >"$work/relay.out" 2>&1 &
relay_pid=$!
for _ in $(seq 1 100); do
    grep -q '^ready$' "$work/relay.out" 2>/dev/null && break
    kill -0 "$relay_pid" 2>/dev/null || { cat "$work/relay.out"; fail "the stand-in did not start"; }
    sleep 0.1
done
port=$(sed -n 's/^stream port //p' "$work/relay.out")
[ -n "$port" ] || fail "the stand-in reported no port"

# The sample's values replaced line by line, as an administrator edits it.
config="$work/orcl.conf"
cp "/usr/share/doc/$name/examples/vqk-ora-sbt.conf" "$config"
set_key() {
    grep -q "^$1:" "$config" || fail "the sample configuration has no '$1' line"
    sed -i "s|^$1:.*|$1: $2|" "$config"
}
set_key "KV-Relay" "http://127.0.0.1:$port"
set_key "User" "rman"
set_key "Password" "$encrypted"
set_key "Backup Set" "orcl DAILY"

echo "== vqk_host check"
started=$work/started
touch "$started"
status=0
run CONNECT_INFO="$config" vqk_host --trace "$work/trace.txt" --trace-level 1 --check-size 3000000 check \
    >"$work/check.out" 2>&1 || status=$?
cat "$work/check.out"
[ $status -eq 0 ] || fail "vqk_host check ended with status $status"
grep -qx "check: library $install_dir/libvqk_ora_sbt.so" "$work/check.out" ||
    fail "the installed host did not load the installed library"
grep -qx 'check: this installation can be used: all 9 steps passed' "$work/check.out" ||
    fail "the self-test did not find the installation usable"

# No litter: every process that wrote to the trace (the host and its proxy)
# has no output file in /tmp made during the test, under the predictable name
# or a private one. The proxy ends after the host, so it is given a moment.
pids=$(sed -n 's/^\([0-9][0-9]*\) ([0-9]*) .*/\1/p' "$work/trace.txt" | sort -u)
[ "$(wc -w <<<"$pids")" -ge 2 ] || fail "the trace shows no proxy process"
output_files_of() {
    find /tmp -maxdepth 1 \( -name "sbtexec$1.out" -o -name "sbtexec$1.??????.out" \) -newer "$started"
}
for pid in $pids; do
    for _ in $(seq 1 100); do
        [ -z "$(output_files_of "$pid")" ] && break
        sleep 0.1
    done
    [ -z "$(output_files_of "$pid")" ] || fail "$(output_files_of "$pid" | tr '\n' ' ')is left behind"
done
echo "no /tmp/sbtexec<pid>.out left by processes $(tr '\n' ' ' <<<"$pids")"

kill "$relay_pid"
wait "$relay_pid" 2>/dev/null || true
relay_pid=

echo "== apt-get remove $name"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q -o DPkg::Lock::Timeout=300 "$name" >"$work/apt-remove.log" 2>&1 ||
    { cat "$work/apt-remove.log"; fail "apt-get remove failed"; }
installed && fail "$name is still installed after apt-get remove"

left=()
while IFS= read -r path; do
    grep -qxF "$path" "$work/existing-before" && continue
    [ "$path" = "$install_dir" ] && continue
    [ -e "$path" ] && left+=("$path")
done <"$work/contents"
[ ${#left[@]} -eq 0 ] || fail "left behind by the package: ${left[*]}"
# The installation directory stays only for the administrator's key file.
[ -f "$install_dir/password.key" ] || fail "the administrator's key file went with the package"
remaining=$(ls -A "$install_dir")
[ "$remaining" = password.key ] || fail "$install_dir holds more than the key file: $remaining"
[ -f "$config" ] || fail "the administrator's configuration went with the package"
echo "PASS: installed, self-tested and removed; only the key file and the configuration are left"
