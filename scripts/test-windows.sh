#!/usr/bin/env bash
# The Windows cross-build of the portable core: builds the third-party
# libraries once into their cache folder (scripts/build-windows-deps.sh),
# builds the `windows` preset with mingw-w64 and runs its tests under Wine.
# Packages without Windows files are listed in the preset's DZ_SKIP_PACKAGES.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build-windows-deps.sh
# Wine keeps its own Windows installation; one private to this build keeps
# runs independent of the user's and of each other.
export WINEPREFIX=${WINEPREFIX:-$PWD/build/windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$(dirname "$WINEPREFIX")"
[ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1 || true

echo "== preset windows"
cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows -j "$(nproc)" --timeout 300
