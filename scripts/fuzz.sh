#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang) and runs each in turn for a
# bounded time: scripts/fuzz.sh [seconds per target, default 15].
# Each target keeps its corpus in build-fuzz/corpus/<target>/, so repeated runs
# start from what earlier runs found; a crashing input is written to
# build-fuzz/crash-<target>-* and the script exits non-zero.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
echo "building build-fuzz/"
"$top/scripts/build.sh" fuzz >/dev/null || exit 1
status=0
for bin in "$top"/build-fuzz/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="$top/build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  # A dictionary of the target's tokens, when it has one, helps it reach
  # deeper: tests/fuzz/<target without fuzz_>.dict.
  dict="$top/tests/fuzz/${name#fuzz_}.dict"
  dict_option=()
  [ -f "$dict" ] && dict_option=(-dict="$dict")
  # -timeout: one input taking more than 10 s counts as a hang.
  if "$bin" "$corpus" "${dict_option[@]}" -max_total_time="$seconds" -timeout=10 \
       -artifact_prefix="$top/build-fuzz/crash-$name-" >"$top/build-fuzz/$name.log" 2>&1; then
    echo "$name: $(sed -nE 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+cov: ([0-9]+).*/\1 runs, coverage \2/p' "$top/build-fuzz/$name.log")"
  else
    echo "$name: FAILED, see build-fuzz/$name.log"
    tail -n 40 "$top/build-fuzz/$name.log"
    status=1
  fi
done
exit $status
