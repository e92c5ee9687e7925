#!/usr/bin/env bash
# Fails when a C or C++ file does not match the repository's .clang-format.
#
#   scripts/check-format.sh [BASE]
#
# With a base revision (the argument, or FORMAT_BASE in the environment) it
# checks the files changed since that base, committed or not; without one it
# checks every tracked C and C++ file. The tree is kept formatted, so checking
# everything is the strict choice, and it takes about a second: a clean clone
# with no base to compare against (as CI runs it) checks everything.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
base=${1:-${FORMAT_BASE:-}}
patterns=('*.c' '*.cc' '*.cpp' '*.h' '*.hpp')

if ! command -v "$CLANG_FORMAT" >/dev/null; then
  echo "format: $CLANG_FORMAT not found (scripts/install-deps.sh installs it)"; exit 1
fi
if [ -n "$base" ]; then
  git rev-parse --verify -q "$base^{commit}" >/dev/null || {
    echo "format: $base is not a revision of this repository"; exit 1; }
  # What differs between the base and the working tree (committed or not);
  # deleted files drop out.
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" -- "${patterns[@]}")
  what="changed since $base"
else
  mapfile -t files < <(git ls-files -- "${patterns[@]}")
  what="tracked"
fi
[ ${#files[@]} -eq 0 ] && { echo "format: no C/C++ file to check ($what)"; exit 0; }

# One run over all files; each difference is reported as
# "file:line:col: error: code should be clang-formatted [-Wclang-format-violations]".
out=$("$CLANG_FORMAT" --dry-run -Werror "${files[@]}" 2>&1)
rc=$?
mapfile -t bad < <(sed -nE 's/^([^:]+):[0-9]+:[0-9]+: error: .*-Wclang-format-violations.*/\1/p' <<<"$out" | sort -u)
if [ $rc -ne 0 ] && [ ${#bad[@]} -eq 0 ]; then
  echo "format: $CLANG_FORMAT failed:"; echo "$out"; exit 1
fi
if [ ${#bad[@]} -gt 0 ]; then
  echo "format: ${#bad[@]} of ${#files[@]} C/C++ files ($what) do not match .clang-format:"
  printf '  %s\n' "${bad[@]}"
  echo "format: to see the differences: $CLANG_FORMAT --dry-run ${bad[*]}"
  echo "format: to fix them:            $CLANG_FORMAT -i ${bad[*]}"
  exit 1
fi
echo "format: all ${#files[@]} C/C++ files ($what) match .clang-format ($("$CLANG_FORMAT" --version | grep -o 'version [0-9.]*'))"
