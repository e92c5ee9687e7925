#!/usr/bin/env bash
# Installs what is missing, checks the include layering and the formatting,
# builds, and runs every test: the unit tests, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the end-to-end tests
# against the real binary, and a short run of each fuzz target. The Release
# tree is only built, to keep -O3 builds warning-free; its tests are the same
# as build/'s.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/install-deps.sh" || exit 1
status=0

echo "== layering"
bash "$top/scripts/check-layers.sh" || status=1
# End-to-end test files share helpers through tests/e2e/support/ and the peer
# modules beside them (origin.py, hostile.py, ...), never by importing one another.
if grep -nE '^[[:space:]]*(from|import)[[:space:]]+test_' "$top"/tests/e2e/*.py "$top"/tests/e2e/support/*.py; then
    echo "tests/e2e: a file imports a test file; move the helper into tests/e2e/support/"
    status=1
fi
# Every C/C++ file, or those changed since FORMAT_BASE when it is set.
echo "== formatting"
bash "$top/scripts/check-format.sh" || status=1

"$top/scripts/build.sh" || exit 1
echo "== unit tests"
(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300) || status=1

echo "== unit tests under ASan+UBSan"
"$top/scripts/build.sh" asan || exit 1
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$(nproc)" --timeout 600) || status=1

echo "== end-to-end tests"
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$top/tests/e2e"
rc=$?
# pytest's 5 means no test was collected: treat that as a failure too.
[ $rc -eq 0 ] || status=1

echo "== Release build"
"$top/scripts/build.sh" release >/dev/null || status=1

echo "== fuzz targets, 15 s each"
"$top/scripts/fuzz.sh" 15 || status=1
exit $status
