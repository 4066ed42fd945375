#!/usr/bin/env bash
# The real agent's sign-in socket under load: runs the socket load test
# (tests/fault/socket_load_test.cpp: an enrolled, approved agent against
# directory-emulator; full waves of 255 concurrent sign-ins online through the
# directory, abusive clients mixed in, the client beyond 255 refused, a stop
# with every slot held) with WAVES more full waves, and prints its figures:
# sign-ins served, p50/p95/p99 latency per wave and over all, the agent's idle
# and peak RSS (VmHWM) and its idle and peak threads. Needs socket_load_test
# built in build/default. Figures go into issue notes, never into assertions.
#
#   bench/ipc/socket_load.sh [WAVES]      # 20 more waves by default
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="$PWD/build/default"
test="$bin/tests/fault/socket_load_test"
[ -x "$test" ] || { echo "socket_load: build socket_load_test in build/default first" >&2; exit 1; }
out="$(mktemp /tmp/dedeza-zivodez-load.XXXXXX)"
trap 'rm -f "$out"' EXIT
status=0
DZ_TEST_BINARY_DIR="$bin" DZ_LOAD_EXTRA_WAVES="${1:-20}" \
  "$test" --gtest_filter='SocketLoadTest.FullWaves*' >"$out" 2>&1 || status=$?
grep -E '^(wave[0-9]+|mixed|all|agent|stop with)' "$out" || true
if [ "$status" -ne 0 ]; then
  grep -v '^time=' "$out" >&2
  echo "socket_load: the load test failed" >&2
fi
exit "$status"
