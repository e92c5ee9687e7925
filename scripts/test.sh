#!/usr/bin/env bash
# Installs what is missing, checks the include layering and the formatting,
# builds, and runs every test: the unit tests, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the end-to-end tests
# against the real binary, the Debian package (a Release build, so -O3 builds
# stay warning-free; installed, upgraded and purged on this machine), and a
# short run of each fuzz target.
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

# The Debian package is the Release build: dpkg-buildpackage compiles the
# whole tree at -O3 with warnings as errors (debian/rules), which keeps -O3
# builds warning-free without a second Release compile; the package is then
# checked with lintian, installed, run, upgraded and purged on this machine.
echo "== Release build: the Debian package, its install, upgrade and purge"
if [ "$(id -u)" -eq 0 ]; then
    bash "$top/scripts/test-package.sh" || status=1
else
    sudo bash "$top/scripts/test-package.sh" || status=1
fi

echo "== fuzz targets, 15 s each"
"$top/scripts/fuzz.sh" 15 || status=1
exit $status
