#!/usr/bin/env bash
# Checks how the files of src/ include each other, and fails on:
#  - an include of a folder above the file's own in the layer stack, or of
#    another area's headers (two areas on the same level never include each
#    other);
#  - a folder of src/ the stack below does not name;
#  - an include cycle between files: a source file and its header (x.cpp and
#    x.h) count as one unit, and the units must form a stack too, inside a
#    folder and across folders.
# Every include counts, indented or written "# include" as well.
#
#   scripts/check-layers.sh            check
#   scripts/check-layers.sh --floors F print the units of folder F by floor
#                                      (1: includes no other unit of F)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top/src"

# The stack, from the bottom. The areas share one level: they include only
# the pipeline's contract header from proxy, never another area; app (the
# composition root) may include everything.
STACK=(logging runtime config net http proxy areas app)
AREAS=(admin auth cache forward inspect policy reputation scan)
# What an area may take from proxy: the contract header alone.
CONTRACT="proxy/pipeline.h"
# Folders whose files may still include each other in a cycle: such a cycle
# is shown but does not fail the check. Empty: every cycle fails. Meant only
# for the duration of a split that unties a knot.
KNOWN_KNOTS=${KNOWN_KNOTS-}

level() {
  local i
  for i in "${!STACK[@]}"; do [ "${STACK[$i]}" = "$1" ] && { echo "$i"; return; }; done
  for i in "${AREAS[@]}"; do [ "$i" = "$1" ] && { level areas; return; }; done
  echo -1
}
area_level=$(level areas)

# Every quoted include as "file included", e.g. "net/socket.cpp net/socket.h".
includes=$(grep -rE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' . |
  sed -E 's|^\./([^:]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*|\1 \2|')

if [ "${1:-}" = --floors ]; then
  python3 "$top/scripts/include-cycles.py" --floors "${2:?a folder of src/}" <<<"$includes"
  exit
fi

status=0
for dir in */; do
  dir=${dir%/}
  if [ "$(level "$dir")" -lt 0 ]; then
    echo "layering: src/$dir is an unknown folder; name it in STACK or AREAS of scripts/check-layers.sh"
    status=1
  fi
done
for file in *.h *.cpp; do
  [ -e "$file" ] && { echo "layering: src/$file is outside every folder"; status=1; }
done

while read -r file inc; do
  from=${file%%/*}
  to=${inc%%/*}
  [ "$from" = "$to" ] && continue
  [ -d "$to" ] || continue   # not one of our folders
  lf=$(level "$from"); lt=$(level "$to")
  [ "$lf" -lt 0 ] || [ "$lt" -lt 0 ] && continue   # reported above
  if [ "$lt" -gt "$lf" ]; then
    echo "layering: $file includes $inc, which is above it"; status=1
  elif [ "$lf" -eq "$area_level" ] && [ "$lt" -eq "$area_level" ]; then
    echo "layering: $file includes $inc, another area's internals"; status=1
  elif [ "$lf" -eq "$area_level" ] && [ "$to" = proxy ] && [ "$inc" != "$CONTRACT" ]; then
    echo "layering: $file includes $inc; areas include only $CONTRACT from proxy"; status=1
  fi
done <<<"$includes"
[ $status -eq 0 ] && echo "layering: every include points down the stack"

python3 "$top/scripts/include-cycles.py" --known "$KNOWN_KNOTS" <<<"$includes" || status=1
exit $status
