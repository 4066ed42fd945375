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
#   bench/ipc/socket_load.sh [--agent BINARY] [--syscalls] [WAVES]   # 20 more waves by default
#
# --agent BINARY runs the load against another build of the agent (one of an
# older commit, to compare), with this tree's test, emulator and tools; run it
# and this tree's agent one after the other for the figures of both from one
# sitting. --syscalls counts the agent's fdatasync, fsync and openat calls
# with strace (attached once the agent is up, until it ends) and prints them
# per sign-in served; strace slows the agent, so take latencies from a run
# without it.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="$PWD/build/default"
test="$bin/tests/fault/socket_load_test"
[ -x "$test" ] || { echo "socket_load: build socket_load_test in build/default first" >&2; exit 1; }
agent="$bin/main/dedeza-zivodez"
syscalls=0
while [ $# -gt 0 ]; do
  case "$1" in
    --agent) agent="$(realpath "$2")"; shift 2 ;;
    --syscalls) syscalls=1; shift ;;
    *) break ;;
  esac
done
scratch="$(mktemp -d /tmp/dedeza-zivodez-load.XXXXXX)"
out="$scratch/test.out"
tracer=""
cleanup() {
  [ -z "$tracer" ] || kill "$tracer" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The binary folder the test starts its programs from: this build's, with
# the agent given.
binary_dir="$bin"
if [ "$agent" != "$bin/main/dedeza-zivodez" ]; then
  binary_dir="$scratch/bin"
  mkdir -p "$binary_dir/main"
  for entry in "$bin"/*; do [ "$(basename "$entry")" = main ] || ln -s "$entry" "$binary_dir/"; done
  ln -s "$agent" "$binary_dir/main/dedeza-zivodez"
fi
agent="$(realpath "$agent")"

# The pid of the agent the test started (its executable is ours and its data
# folder a scratch one), or nothing.
agent_pid() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$agent" ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -q '^PROGRAMDATA=/tmp/' || continue
    echo "${p#/proc/}"
    return
  done
}

status=0
DZ_TEST_BINARY_DIR="$binary_dir" DZ_LOAD_EXTRA_WAVES="${1:-20}" \
  "$test" --gtest_filter='SocketLoadTest.FullWaves*' >"$out" 2>&1 &
load=$!
if [ "$syscalls" = 1 ]; then
  pid=""
  while [ -z "$pid" ] && kill -0 "$load" 2>/dev/null; do pid="$(agent_pid)"; sleep 0.1; done
  if [ -n "$pid" ]; then
    strace -f -c -e trace=fdatasync,fsync,openat -o "$scratch/strace.txt" -p "$pid" 2>/dev/null &
    tracer=$!
  fi
fi
wait "$load" || status=$?
grep -E '^(wave[0-9]+|mixed|all|agent|stop with)' "$out" || true
if [ -n "$tracer" ]; then
  wait "$tracer" || true
  tracer=""
  served="$(grep -E '^all:' "$out" | grep -oE '[0-9]+/' | head -1 | tr -d /)"
  # strace leaves out a call that never happened: it counts as 0.
  awk -v served="${served:-0}" '$NF ~ /^(fdatasync|fsync|openat)$/ { calls[$NF] = $4 }
      END { n = split("fdatasync fsync openat", name, " ")
            for (i = 1; i <= n; i++)
              printf "agent %s: %d calls, %.2f per sign-in served (%d)\n", name[i], calls[name[i]],
                     served ? calls[name[i]] / served : 0, served }' "$scratch/strace.txt"
fi
if [ "$status" -ne 0 ]; then
  grep -v '^time=' "$out" >&2
  echo "socket_load: the load test failed" >&2
fi
exit "$status"
