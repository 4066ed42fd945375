#!/usr/bin/env bash
# The Windows cross-build: builds the third-party libraries once into their
# cache folder (scripts/build-windows-deps.sh), builds the `windows` preset
# with mingw-w64 (every package, the agent, its tools and the tests) and runs
# the tests under Wine, one Wine process per test binary.
# The portable files it builds must not include POSIX headers (which
# mingw-w64 partly ships, so the build alone would not notice).
#   scripts/test-windows.sh               build and test
#   scripts/test-windows.sh --build-only  the libraries and the windows preset only
#                                         (CI builds them while the Linux tests run)
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=
[ "${1:-}" = "--build-only" ] && build_only=1

bash scripts/install-deps.sh
bash scripts/build-windows-deps.sh
echo "== preset windows"
cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
python3 scripts/check-portable-includes.py build/windows
[ -z "$build_only" ] || exit 0

# The cross-system checks dial the Linux directory emulator of the default
# build from under Wine; here they must, so the test list is configured to
# require it rather than let those checks report "skipped".
echo "== directory-emulator of the default preset"
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target directory-emulator
cmake --preset windows -DDZ_LINUX_EMULATOR="$PWD/build/default/tools/directory_emulator/directory-emulator" \
  -DDZ_REQUIRE_LINUX_EMULATOR=ON >/dev/null

# Wine runs with a prefix in the build folder (cmake/wine-run.sh). One
# wineserver serves the whole run instead of one starting and stopping for
# each test binary.
export WINEPREFIX=$PWD/build/windows/wineprefix
cmake/wine-run.sh "$WINEPREFIX" cmd /c exit >/dev/null 2>&1
# The server that run started ends once idle; -p refuses to start a second one.
wineserver -w
wineserver -p
# Wine's own background programs (services.exe and the rest) start with the
# first program of a server, and keep that program's output open: started
# here, not by the first test, so that CTest does not wait for them.
cmake/wine-run.sh "$WINEPREFIX" cmd /c exit >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
# A test binary that fails is run once more, and named below when the second
# run passed. Wine itself sometimes fails to start a program (start.exe's
# "ShellExecuteEx failed: Internal error", or a binary that ends in 10 ms
# without a line), which says nothing about the code under test; a failure
# of ours that happens twice in a row still fails the run.
log=build/windows/ctest.log
status=0
ctest --preset windows -j "$(nproc)" --timeout 600 --repeat until-pass:2 2>&1 | tee "$log" ||
  status=$?
mapfile -t failed_once < <(sed -n 's/^ *[0-9/]* *Test *#[0-9]*: \([^ ]*\) .*\*\*\*.*/\1/p' "$log" | sort -u)
if [ "${#failed_once[@]}" -gt 0 ] && [ "$status" -eq 0 ]; then
  echo "!! passed only on the second run under Wine (the first run's output is above): ${failed_once[*]}"
fi
exit "$status"
