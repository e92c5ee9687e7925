#!/usr/bin/env bash
# Quick start: install what is missing, build, and run the proxy in the
# foreground on 127.0.0.1:8080 with the shipped configuration.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
exec "$top/build/quarvelin" -f -c "$top/etc/quarvelin.xml" -s "$top/etc/section.xml" "$@"
