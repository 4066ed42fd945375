#!/usr/bin/env bash
# Installs the dependencies, builds the agent and its tools, and runs the whole
# test suite through CTest. Usage: scripts/test.sh [preset]   (default: default;
# also asan, tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)" --timeout 300
