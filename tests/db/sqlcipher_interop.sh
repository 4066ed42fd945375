#!/usr/bin/env bash
# Keyed databases cross between the systems: one written by the Windows
# build under Wine opens with the Linux sqlcipher command and the same key,
# and one written by that command opens in the Windows build; a wrong key
# fails on both sides and neither file starts with SQLite's clear header.
#
#   sqlcipher_interop.sh <sqlcipher> <wine-run.sh> <wine prefix> <sqlcipher_interop.exe>
set -euo pipefail
sqlcipher=$1 wine_run=$2 prefix=$3 interop=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

windows() { "$wine_run" "$prefix" "$interop" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
linux() {  # <file> <key> <sql>: standard output and error together
  printf "PRAGMA key = '%s';\n%s\n" "$2" "$3" | "$sqlcipher" -bail "$1" 2>&1
}
refused() {  # <what> <output>
  case $2 in
    *"file is not a database"*) echo "ok: $1" ;;
    *) echo "FAILED: $1: $2"; failed=1 ;;
  esac
}
expect() {  # <what> <want> <got>
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: want '$2', got '$3'"; failed=1; fi
}
clear_header() { [ "$(head -c 15 "$1")" = "SQLite format 3" ]; }

failed=0
windows write "$work/from-windows.db" 'wine key' 'written under Wine'
expect "Linux reads the Windows file" "ok
written under Wine" "$(linux "$work/from-windows.db" 'wine key' 'SELECT v FROM t;')"
refused "Linux with a wrong key" "$(linux "$work/from-windows.db" 'other key' 'SELECT v FROM t;' || true)"
clear_header "$work/from-windows.db" && { echo "FAILED: the Windows file is in clear"; failed=1; }

linux "$work/from-linux.db" 'linux key' "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('written on Linux');" >/dev/null
expect "Windows reads the Linux file" "written on Linux" \
  "$(windows read "$work/from-linux.db" 'linux key')"
refused "Windows with a wrong key" "$(windows read "$work/from-linux.db" 'other key' || true)"
clear_header "$work/from-linux.db" && { echo "FAILED: the Linux file is in clear"; failed=1; }
exit $failed
