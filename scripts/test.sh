#!/usr/bin/env bash
# Installs the dependencies, builds the agent and its tools, and runs the whole
# test suite through CTest.
#   scripts/test.sh                  the default build
#   scripts/test.sh asan tsan ...    the named presets, one after the other
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)

bash scripts/install-deps.sh
for preset in "${presets[@]}"; do
  echo "== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j "$(nproc)" --timeout 300
done
