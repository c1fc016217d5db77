#!/usr/bin/env bash
# Checks the self-contained Linux files in OUT_DIR (scripts/build-portable.sh)
# as they ship: every ELF file of the tarball
#   - depends on no shared library but the C library's own (libc, libm,
#     libpthread, libdl, librt, the loader);
#   - needs no GLIBC_ symbol version above the floor (2.31);
#   - needs no GLIBCXX, CXXABI or GCC version (libstdc++ and libgcc are in);
#   - names no path of the build machine (the cache of the Debian roots, the
#     build root's folders, this source tree, the builder's home);
# the library exports exactly the seven SBT names; and the RPM requires only
# C-library capabilities (and rpmlib's own features). Prints what it found.
# Usage: scripts/check-portable.sh OUT_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: $0 OUT_DIR}
floor=2.28
fail() { echo "FAIL: $*"; exit 1; }
above_floor() { [ "$(printf '%s\n%s\n' "$floor" "$1" | sort -V | tail -n 1)" != "$floor" ]; }
shopt -s nullglob
tarballs=("$out"/vqk-ora-sbt-*-linux-x86_64.tar.gz)
rpms=("$out"/vqk-ora-sbt-*-1.x86_64.rpm)
[ ${#tarballs[@]} -eq 1 ] || fail "expected one tarball in $out, found ${#tarballs[@]}"
[ ${#rpms[@]} -eq 1 ] || fail "expected one RPM in $out, found ${#rpms[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/vqk-check-portable-XXXXXX")
trap 'rm -rf "$work"' EXIT
tar -C "$work" -xzf "${tarballs[0]}"

c_library="libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1 ld-linux-x86-64.so.2"
cache=${VQK_PORTABLE_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/vqk-portable}
build_paths=("$cache" /vqk/src /vqk/build /vqk/stage /vqk/ccache /opt/vqk-deps "$root/")
[ -n "${HOME:-}" ] && [ "$HOME" != / ] && build_paths+=("$HOME/")

files=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  files=$((files + 1))
  name=${file#"$work"/*/}
  needed=$(readelf -d --wide "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for library in $needed; do
    case " $c_library " in *" $library "*) ;; *) fail "$name depends on $library" ;; esac
  done
  versions=$(readelf -V --wide "$file" | sed -n '/Version needs section/,$p' | sed -n 's/.*Name: \([^ ]*\).*/\1/p' | sort -u)
  glibc=$(grep '^GLIBC_[0-9]' <<<"$versions" | sed 's/^GLIBC_//' | sort -V | tail -n 1)
  other=$(grep -v '^GLIBC_' <<<"$versions" | tr '\n' ' ') || true
  [ -z "$other" ] || fail "$name needs versions other than the C library's: $other"
  if [ -n "$glibc" ] && above_floor "$glibc"; then
    newer=$(objdump -T "$file" | sed -n 's/.*GLIBC_\([0-9][0-9.]*\).* \([^ ]*\)$/\1 \2/p' |
      while read -r version symbol; do
        if above_floor "$version"; then echo "$symbol@GLIBC_$version"; fi
      done | sort -u | tr '\n' ' ')
    fail "$name needs GLIBC_$glibc, above $floor, for: $newer"
  fi
  found=$({ strings -a "$file"; } | grep -F "${build_paths[@]/#/-e}" | sort -u | head -n 5) || true
  [ -z "$found" ] || fail "$name names paths of the build machine:"$'\n'"$found"
  echo "$name: needs $(tr '\n' ' ' <<<"$needed")(newest GLIBC_${glibc:-none})"
done < <(find "$work" -type f -print0 | sort -z)
[ "$files" -ge 4 ] || fail "the tarball holds $files programs and libraries, expected 4"

library=$(find "$work" -path '*/tarsel/libvqk_ora_sbt.so')
[ -n "$library" ] || fail "the tarball holds no tarsel/libvqk_ora_sbt.so"
exports=$(nm -D --defined-only "$library" | awk '{ print $3 }' | sort | tr '\n' ' ')
[ "$exports" = "sbtclose sbtinfo sbtinit sbtopen sbtread sbtremove sbtwrite " ] ||
  fail "libvqk_ora_sbt.so exports '$exports', expected the seven SBT names"
echo "libvqk_ora_sbt.so exports: $exports"

requires=$(rpm -qp --requires "${rpms[0]}" 2>/dev/null) || fail "rpm cannot read ${rpms[0]}"
while IFS= read -r capability; do
  case "$capability" in
  rpmlib\(*) ;;
  libc.so.6* | libm.so.6* | libpthread.so.0* | libdl.so.2* | librt.so.1* | ld-linux-x86-64.so.2* | rtld\(GNU_HASH\)) ;;
  *) fail "$(basename "${rpms[0]}") requires '$capability', not a capability of the C library" ;;
  esac
done <<<"$requires"
echo "$(basename "${rpms[0]}") requires: $(grep -v '^rpmlib(' <<<"$requires" | tr '\n' ' ')"
echo "PASS: $files files need nothing but glibc $floor or later"
