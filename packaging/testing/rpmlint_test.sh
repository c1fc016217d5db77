#!/usr/bin/env bash
# Runs rpmlint on the RPM in OUT_DIR, with the settings of rpmlint.toml
# beside this script, and prints all it says. Fails on any error or warning
# not in ACCEPTED_FILE (one line each, as rpmlint prints it after the package
# name, each with the reason it stays in a comment above).
# Usage: rpmlint_test.sh OUT_DIR ACCEPTED_FILE
set -euo pipefail
dir=${1:?usage: $0 OUT_DIR ACCEPTED_FILE}
accepted_file=${2:?usage: $0 OUT_DIR ACCEPTED_FILE}
shopt -s nullglob
packages=("$dir"/vqk-ora-sbt-*-1.x86_64.rpm)
[ ${#packages[@]} -eq 1 ] || { echo "FAIL: expected one RPM in $dir, found ${#packages[@]}"; exit 1; }
command -v rpmlint >/dev/null || { echo "FAIL: rpmlint is not installed (scripts/install-deps.sh installs it)"; exit 1; }

# rpmlint's exit status says whether it found errors; the lines are judged
# below instead.
report=$(rpmlint --config "$(dirname "$0")/rpmlint.toml" "${packages[0]}" 2>&1) || true
echo "$report"
grep -q 'packages* and [0-9]* specfiles* checked' <<<"$report" || { echo "FAIL: rpmlint did not check the package"; exit 1; }
accepted=$(sed -e '/^[[:space:]]*#/d' -e '/^[[:space:]]*$/d' "$accepted_file")
failed=0
while IFS= read -r line; do
  case "$line" in
  *": E: "* | *": W: "*)
    said=${line#*: }
    if ! grep -qxF "$said" <<<"$accepted"; then
      echo "FAIL: not accepted in $accepted_file: $line"
      failed=1
    fi ;;
  esac
done <<<"$report"
[ $failed -eq 0 ] && echo "rpmlint: only the accepted lines of $accepted_file"
exit $failed
