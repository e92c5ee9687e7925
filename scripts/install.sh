#!/usr/bin/env bash
# Installs Quarvelin as a system service on this Debian machine (as root):
# installs the build packages (scripts/packages.d/base.txt), builds a Release tree (build-install/), runs
# `cmake --install` and then quarvelin-setup, which creates the `quarvelin`
# account and the log and cache directories. It neither enables nor starts
# the service; the last lines it prints say how.
#   scripts/install.sh [prefix]      prefix: default /usr/local
# The configuration goes to /etc/quarvelin/ and the logs to
# /var/log/quarvelin/ whatever the prefix. An existing
# /etc/quarvelin/quarvelin.xml is kept.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-/usr/local}
if [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: run me as root" >&2
  exit 1
fi
# Only what the build needs (scripts/packages.d/base.txt), not the test peers.
mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$top/scripts/packages.d/base.txt" | grep -v '^$')
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
cmake -S "$top" -B "$top/build-install" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$top/build-install" -j "$(nproc)" --target quarvelin
cmake --install "$top/build-install"
"$prefix/sbin/quarvelin-setup"
