#!/bin/sh
# Runs a Windows program under Wine for CMake (CMAKE_CROSSCOMPILING_EMULATOR):
# the test discovery during the build and every test under ctest.
#   wine-run.sh <wine prefix> <program.exe> [args...]
# Wine keeps a Windows installation of its own; this one lives in the build
# folder, is created on first use, and never touches the user's ~/.wine.
# Wine's own diagnostics stay off unless WINEDEBUG asks for them.
set -eu
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
# No prompts to install Wine's .NET and HTML engines (nothing here needs them),
# and no debugger attaching to a program that crashes (death tests crash on
# purpose; the debugger costs seconds each time and has hung a whole run).
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}"
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  # Parallel discovery steps may all start here: one of them creates it.
  flock "$prefix.lock" sh -c \
    '[ -f "$WINEPREFIX/system.reg" ] || { wineboot --init && wineserver --wait; } >/dev/null 2>&1'
fi
exec wine "$@"
