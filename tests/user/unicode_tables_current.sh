#!/usr/bin/env bash
# The committed Unicode tables are what their generators write from the
# installed Unicode Character Database (Debian's unicode-data), and both
# carry the same Unicode version.
set -euo pipefail
src=$1
ucd=${2:-/usr/share/unicode}
status=0
check() {
  local generator=$1 table=$2
  if ! diff -u "$src/$table" <(python3 "$src/$generator" "$ucd") >&2; then
    echo "$table is stale: run python3 $generator $ucd > $table" >&2
    status=1
  fi
}
check lib/user/gen_case_folding.py lib/user/case_folding.inc
check signing/gen_unicode_table.py signing/unicode_table.inc
version() { head -1 "$src/$1" | grep -oE 'Unicode [0-9]+\.[0-9]+\.[0-9]+'; }
if [ "$(version lib/user/case_folding.inc)" != "$(version signing/unicode_table.inc)" ]; then
  echo "the two tables carry different Unicode versions" >&2
  status=1
fi
exit $status
