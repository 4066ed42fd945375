#!/usr/bin/env bash
# The Windows cross-build of the portable core: builds the third-party
# libraries once into their cache folder (scripts/build-windows-deps.sh),
# builds the `windows` preset with mingw-w64 and runs its tests under Wine.
# Packages without Windows files are listed in the preset's DZ_SKIP_PACKAGES.
# The files it builds must not include POSIX headers (which mingw-w64 partly
# ships, so the build alone would not notice).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build-windows-deps.sh
# Wine runs with a prefix in the build folder (cmake/wine-run.sh).
echo "== preset windows"
cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
python3 scripts/check-portable-includes.py build/windows
ctest --preset windows -j "$(nproc)" --timeout 300
