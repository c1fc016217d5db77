#!/bin/sh
# Installs the files of this folder where the vqk-ora-sbt package puts them:
# /tarsel (the library, its proxy and the password tool; the library starts
# its proxy from there), /usr/bin (vqk_host and a link to the password tool)
# and /usr/share (man pages, documentation, the sample configuration).
# Existing files of an older version are replaced; the administrator's key
# file and configurations are left alone. DESTDIR, when set, is put before
# every path. Run as root: ./install.sh
set -eu
here=$(cd "$(dirname "$0")" && pwd)
dest=${DESTDIR:-}
umask 022
for tree in tarsel usr; do
  mkdir -p "$dest/$tree"
  cp -R "$here/$tree/." "$dest/$tree/"
done
echo "installed in ${dest:-/}: /tarsel, /usr/bin/vqk_host, /usr/bin/vqk_password_tool, /usr/share/man, /usr/share/doc/vqk-ora-sbt"
