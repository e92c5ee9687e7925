#!/usr/bin/env bash
# Builds one tree the way CI does, with warnings as errors:
#   scripts/build.sh          build/          RelWithDebInfo: build/quarvelin and the unit tests
#   scripts/build.sh asan     build-asan/     Debug under AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/build.sh release  build-release/  Release (-O3), built to prove it compiles cleanly
#   scripts/build.sh fuzz     build-fuzz/     clang, with the libFuzzer targets under tests/fuzz
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-default}
jobs=$(nproc)
case "$kind" in
  default) dir=build; flags=() ;;
  asan) dir=build-asan; flags=(-DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  release) dir=build-release; flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  fuzz)
    # The compiler is fixed when the tree is first configured.
    export CC=clang CXX=clang++
    dir=build-fuzz; flags=(-DQV_FUZZ=ON) ;;
  *) echo "usage: $0 [asan|release|fuzz]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/$dir" -DQV_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$top/$dir" -j "$jobs"
