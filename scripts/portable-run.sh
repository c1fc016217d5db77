#!/usr/bin/env bash
# Runs a command inside a Debian root made by scripts/portable-root.sh, in a
# mount namespace of its own: the /proc mounted there goes away with the
# command, however it ends, and nothing is left mounted in the cache. The
# command gets a clean environment; pass variables with `env NAME=VALUE ...`.
# Needs root. Usage: scripts/portable-run.sh ROOT COMMAND [ARGS...]
set -euo pipefail
root_dir=${1:?usage: $0 ROOT COMMAND [ARGS...]}
shift
exec unshare --mount --propagation private --fork chroot "$root_dir" \
  /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C \
  /bin/sh -c 'mount -t proc proc /proc && exec "$@"' sh "$@"
