#!/usr/bin/env bash
# Prints the address of the Debian archive this machine installs from and the
# keyring that signs it, as "URI KEYRING" on one line, for the scripts that
# fetch Debian's sources or make Debian roots. Read from apt's sources: the
# first entry for this machine's own release suite.
# Usage: scripts/debian-mirror.sh
set -euo pipefail
. /etc/os-release
suite=${VERSION_CODENAME:?no release code name in /etc/os-release}
uri="" keyring=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  # The first deb822 stanza that names the release suite gives address and keyring.
  read -r uri keyring < <(awk -v suite="$suite" '
    /^$/ { if (hit && uri != "") { print uri, key; exit } hit = 0; uri = ""; key = "" }
    /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) hit = 1 }
    /^URIs:/ { uri = $2 }
    /^Signed-By:/ { key = $2 }
    END { if (hit && uri != "") print uri, key }' /etc/apt/sources.list.d/debian.sources) || true
fi
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  uri=$(awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2; exit }' /etc/apt/sources.list) || true
fi
echo "${uri:-http://deb.debian.org/debian} ${keyring:-/usr/share/keyrings/debian-archive-keyring.gpg}"
