#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang) and runs each in turn for a
# bounded time: scripts/fuzz.sh [seconds per target, default 15].
# Each target starts from the seeds kept in tests/fuzz/corpus/<target>/ (cases
# taken from the unit tests; read only) and from what earlier runs found, which
# it keeps in build-fuzz/corpus/<target>/. A crash, a leak, a sanitizer report
# or a hang writes the input to build-fuzz/crash-<target>-* and the script
# exits non-zero.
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
  seeds="$top/tests/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seed_dirs=()
  [ -d "$seeds" ] && seed_dirs=("$seeds")
  # A dictionary of the target's tokens, when it has one, helps it reach
  # deeper: tests/fuzz/<target without fuzz_>.dict.
  dict="$top/tests/fuzz/${name#fuzz_}.dict"
  dict_option=()
  [ -f "$dict" ] && dict_option=(-dict="$dict")
  # -timeout: one input taking more than 10 s counts as a hang.
  if "$bin" "$corpus" "${seed_dirs[@]}" "${dict_option[@]}" -max_total_time="$seconds" -timeout=10 \
       -artifact_prefix="$top/build-fuzz/crash-$name-" >"$top/build-fuzz/$name.log" 2>&1; then
    echo "$name: $(sed -nE 's/^#([0-9]+)[[:space:]]+DONE[[:space:]]+cov: ([0-9]+).*/\1 runs, coverage \2/p' "$top/build-fuzz/$name.log")"
  else
    echo "$name: FAILED, see build-fuzz/$name.log"
    tail -n 40 "$top/build-fuzz/$name.log"
    status=1
  fi
done
exit $status
