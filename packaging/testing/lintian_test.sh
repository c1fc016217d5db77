#!/usr/bin/env bash
# Runs lintian on the package in PACKAGE_DIR and prints all it says. Fails on
# any error or warning not in ACCEPTED_FILE (one tag and its context a line,
# as lintian prints them, each with the reason it stays in a comment above).
# Usage: lintian_test.sh PACKAGE_DIR ACCEPTED_FILE
set -euo pipefail
dir=${1:?usage: $0 PACKAGE_DIR ACCEPTED_FILE}
accepted_file=${2:?usage: $0 PACKAGE_DIR ACCEPTED_FILE}
shopt -s nullglob
packages=("$dir"/vqk-ora-sbt_*.deb)
[ ${#packages[@]} -eq 1 ] || { echo "FAIL: expected one package in $dir, found ${#packages[@]}"; exit 1; }
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/install-deps.sh installs it)"; exit 1; }

# The tags are judged below; a non-zero status means lintian itself failed.
status=0
report=$(lintian --fail-on none --display-level '>=pedantic' "${packages[0]}") || status=$?
echo "$report"
[ $status -eq 0 ] || { echo "FAIL: lintian failed with status $status"; exit 1; }
accepted=$(sed -e '/^[[:space:]]*#/d' -e '/^[[:space:]]*$/d' "$accepted_file")
failed=0
while IFS= read -r line; do
    case "$line" in
        E:* | W:*)
            said=${line#*: vqk-ora-sbt: }
            if ! grep -qxF "$said" <<<"$accepted"; then
                echo "FAIL: not accepted in $accepted_file: $line"
                failed=1
            fi ;;
    esac
done <<<"$report"
[ $failed -eq 0 ] && echo "lintian: only the accepted tags of $accepted_file"
exit $failed
