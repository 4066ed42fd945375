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
  # Most tests spend their time waiting on sockets, timers and child
  # processes: twice as many as there are cores keeps the cores busy.
  ctest --preset "$preset" -j "$((2 * $(nproc)))" --timeout 300
done
