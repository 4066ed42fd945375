#!/usr/bin/env bash
# The sign-in channel on both systems in one run: the round-trip program
# (bench/ipc/roundtrip) natively on Linux over the Unix socket, then the
# Windows build's under Wine over the named pipe, figures side by side.
# Needs signin_roundtrip built in build/default (with the benchmarks) and
# build/windows (with the tests). Figures go into notes, never assertions.
#
#   bench/ipc/pipe_vs_socket.sh [round trips]     # 2000 by default
set -euo pipefail
cd "$(dirname "$0")/../.."
n=${1:-2000}
linux=build/default/bench/ipc/roundtrip/signin_roundtrip
windows=build/windows/bench/ipc/roundtrip/signin_roundtrip.exe
for f in "$linux" "$windows"; do
  [ -f "$f" ] || { echo "pipe_vs_socket: build $f first" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== Linux, Unix socket"
"$linux" "$n" | tee "$work/linux"
echo "== Windows build under Wine ($(wine --version 2>/dev/null)), named pipe"
export WINEPREFIX=$PWD/build/windows/wineprefix
# A wineserver held for the run (and Wine's own services started) before
# the timed program, so that its start is not in the figures.
wineserver -p60 >/dev/null 2>&1 || true
cmake/wine-run.sh "$WINEPREFIX" cmd /c exit >/dev/null 2>&1 || true
cmake/wine-run.sh "$WINEPREFIX" "$windows" "$n" >"$work/wine.raw" 2>&1 </dev/null
tr -d '\r' <"$work/wine.raw" | tee "$work/wine"

echo "== side by side: p50 in microseconds (Wine / Linux)"
p50() { sed -n "s/^$2 *n=[0-9]* *p50= *\([0-9.]*\).*/\1/p" "$1"; }
for row in "bare round trip" "connect" "check_master_key" "sign-in"; do
  l=$(p50 "$work/linux" "$row") w=$(p50 "$work/wine" "$row")
  [ -n "$l" ] && [ -n "$w" ] &&
    awk -v r="$row" -v l="$l" -v w="$w" 'BEGIN{printf "%-18s %10.1f %10.1f  x%.1f\n", r, w, l, w/l}'
done
nl() { sed -n "s/^null call *n=[0-9]* *mean= *\([0-9.]*\).*/\1/p" "$1"; }
awk -v l="$(nl "$work/linux")" -v w="$(nl "$work/wine")" \
  'BEGIN{printf "%-18s %10.3f %10.3f  x%.0f (mean)\n", "null call", w, l, w/l}'
