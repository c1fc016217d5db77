#!/usr/bin/env bash
# Builds the self-contained Linux files (the library, the proxy, the password
# tool and vqk_host, needing nothing but glibc 2.31 or later) inside a Debian
# 11 root, and packs them into OUT_DIR:
#   vqk-ora-sbt-<version>-linux-x86_64.tar.gz  the .deb's layout in one folder,
#                                              with LICENSE, INSTALL, install.sh
#   vqk-ora-sbt-<version>-1.x86_64.rpm         CPack's RPM generator
# The root is made once and cached (scripts/portable-root.sh); the project is
# built in it with the compiler cache kept there too. Check the result with
# scripts/check-portable.sh OUT_DIR. Needs root; exits 77 with a SKIP line
# where it is not root or may not chroot.
# Usage: scripts/build-portable.sh OUT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scripts=$root/scripts
out=${1:?usage: $0 OUT_DIR}
log() { echo "build-portable: $*" >&2; }
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "the self-contained Linux build runs in a Debian root (debootstrap, chroot): needs root"
command -v unshare >/dev/null && command -v chroot >/dev/null || skip "unshare or chroot is missing"
start=$(date +%s)
minbase=$("$scripts/portable-root.sh" minbase)
"$scripts/portable-run.sh" "$minbase" /bin/true 2>/dev/null || skip "this machine may not chroot (with a mount namespace of its own)"
build_root=$("$scripts/portable-root.sh" build)
mkdir -p "$out"
out=$(cd "$out" && pwd)

# One project build at a time in the shared root.
exec 9>"$build_root.lock"
flock 9
# The sources as the checkout has them (tracked and new files, not what git
# ignores), times kept so that an unchanged file is not rebuilt.
log "copying the sources into $build_root/vqk/src"
rm -rf "$build_root/vqk/src"
mkdir -p "$build_root/vqk/src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -C "$build_root/vqk/src" -xf -
log "building in the root"
"$scripts/portable-run.sh" "$build_root" /vqk/src/scripts/portable-project.sh

build=$build_root/vqk/build
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { log "no project version in $build/CMakeCache.txt"; exit 1; }
rpm_name=vqk-ora-sbt-$version-1.x86_64.rpm
[ -f "$build/$rpm_name" ] || { log "CPack made no $rpm_name: $(ls "$build"/*.rpm 2>/dev/null)"; exit 1; }
rm -f "$out"/vqk-ora-sbt-*.rpm "$out"/vqk-ora-sbt-*-linux-x86_64.tar.gz
cp "$build/$rpm_name" "$out/"

# The tarball: one folder with the installation tree as the .deb has it, the
# licence, the installation notes and the script that copies the tree.
folder=vqk-ora-sbt-$version-linux-x86_64
pack=$(mktemp -d "${TMPDIR:-/tmp}/vqk-portable-XXXXXX")
trap 'rm -rf "$pack"' EXIT
cp -a "$build_root/vqk/stage" "$pack/$folder"
cp "$root/LICENSE" "$root/packaging/INSTALL" "$pack/$folder/"
install -m 0755 "$root/packaging/install.sh" "$pack/$folder/install.sh"
tar -C "$pack" --sort=name --owner=0 --group=0 --numeric-owner -czf "$out/$folder.tar.gz" "$folder"
log "built in $(( $(date +%s) - start )) s"
ls "$out/$folder.tar.gz" "$out/$rpm_name"
