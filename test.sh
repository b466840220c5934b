#!/usr/bin/env bash
# Builds every test with AddressSanitizer and UndefinedBehaviorSanitizer and runs them all, and
# runs each libFuzzer target for a few seconds (fuzz/run.sh; clang, build/fuzz), checks the
# Debian package (scripts/test-deb.sh; an optimised build in build/deb), and runs the tests of
# the code that runs on several threads under ThreadSanitizer (scripts/tsan.sh; build/tsan). The
# CTest suite holds the checks of the sources' layout and format (scripts/check-layout.sh,
# scripts/check-format.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$root/scripts/packages.sh"
"$root/scripts/ensure-packages.sh" "${TEST_PACKAGES[@]}"
# The SARIF validator comes from the npm registry; without it its tests are skipped.
"$root/scripts/install-sarif-validator.sh" ||
    echo "The SARIF validation tests will be skipped." >&2
# The browser tests of the HTML page drive the system Chromium with playwright-core (npm).
"$root/scripts/install-browser-driver.sh" ||
    echo "The browser tests of the HTML page will be skipped." >&2

build="$root/build/test"
jobs=$(nproc)
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DREVIEWER_SANITIZE=ON \
    -DREVIEWER_WERROR=ON -DREVIEWER_BUILD_TESTS=ON >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# The fuzz targets and the Debian package's checks run first, so that CTest's summary closes
# the output; a fault they find still fails the script.
fuzz_status=0
"$root/fuzz/run.sh" 10 || fuzz_status=$?
deb_status=0
deb_log="$root/build/test-deb.log"
if "$root/scripts/test-deb.sh" >"$deb_log" 2>&1; then
    tail -n 1 "$deb_log"
else
    deb_status=1
    cat "$deb_log" >&2
fi
tsan_status=0
tsan_log="$root/build/tsan.log"
if "$root/scripts/tsan.sh" >"$tsan_log" 2>&1; then
    echo "ThreadSanitizer: $(grep -m1 'tests passed' "$tsan_log")"
else
    tsan_status=1
    cat "$tsan_log" >&2
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs"
[[ $fuzz_status -eq 0 ]] || exit "$fuzz_status"
[[ $tsan_status -eq 0 ]] || exit "$tsan_status"
exit "$deb_status"
