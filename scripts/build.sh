#!/usr/bin/env bash
# Builds the proxy into build/ (build/quarvelin). Pass "asan" to build the
# sanitizer tree into build-asan/ instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=$(nproc)
if [ "$kind" = asan ]; then
  cmake -S "$top" -B "$top/build-asan" -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build "$top/build-asan" -j "$jobs"
else
  cmake -S "$top" -B "$top/build" >/dev/null
  cmake --build "$top/build" -j "$jobs"
fi
