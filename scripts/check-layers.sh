#!/usr/bin/env bash
# Fails when a source file includes a folder above its own in the layer
# stack, or when two areas on the same level include each other's headers.
# The stack, from the bottom:
#   logging < runtime < config < net < http < proxy < areas < app
# The areas (policy, auth, and those that follow) include only the pipeline's
# contract header from proxy, never another area; app (the composition root)
# may include everything.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/src"

level() {
  case "$1" in
    logging) echo 0 ;; runtime) echo 1 ;; config) echo 2 ;; net) echo 3 ;;
    http) echo 4 ;; proxy) echo 5 ;; app) echo 7 ;; *) echo 6 ;;
  esac
}
# What an area may take from proxy: the contract header alone.
CONTRACT="proxy/pipeline.h"

status=0
while IFS= read -r line; do
  file=${line%%:*}
  inc=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
  from=${file%%/*}
  to=${inc%%/*}
  [ "$from" = "$to" ] && continue
  [ -d "$to" ] || continue   # not one of our folders
  lf=$(level "$from"); lt=$(level "$to")
  if [ "$lt" -gt "$lf" ]; then
    echo "layering: $file includes $inc, which is above it"; status=1
  elif [ "$lf" -eq 6 ] && [ "$lt" -eq 6 ]; then
    echo "layering: $file includes $inc, another area's internals"; status=1
  elif [ "$lf" -eq 6 ] && [ "$to" = proxy ] && [ "$inc" != "$CONTRACT" ]; then
    echo "layering: $file includes $inc; areas include only $CONTRACT from proxy"; status=1
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "' . | sed 's|^\./||; s|:[0-9]*:|:|')
[ $status -eq 0 ] && echo "layering: every include points down the stack"
exit $status
