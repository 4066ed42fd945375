#!/usr/bin/env bash
# Download throughput of a 50 MiB package from directory-emulator over HTTPS
# on loopback, one run per client given: each argument is a download_bench
# binary (this tree's, and one built from an older tree to compare). Figures
# go into issue notes, never into assertions.
#
#   bench/auto_update/download.sh build/default/bench/auto_update/download_bench [OTHER...]
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="$PWD/build/default"
scratch="$(mktemp -d /tmp/dedeza-zivodez-download.XXXXXX)"
emulator=""
cleanup() {
  [ -n "$emulator" ] && kill -TERM "$emulator" 2>/dev/null && wait "$emulator" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
"$bin/tools/directory_emulator/directory-emulator" --state "$scratch/emulator" \
  --listen 127.0.0.1:0 --admin 127.0.0.1:0 >"$scratch/emulator.out" 2>&1 &
emulator=$!
for _ in $(seq 150); do grep -q "directory-emulator ready" "$scratch/emulator.out" && break; sleep 0.2; done
[[ $(cat "$scratch/emulator.out") =~ listen\ 127\.0\.0\.1:([0-9]+)\ admin\ 127\.0\.0\.1:([0-9]+) ]] ||
  { echo "download: the emulator did not start" >&2; exit 1; }
port="${BASH_REMATCH[1]}"
head -c $((50 * 1024 * 1024)) /dev/urandom >"$scratch/package.deb"
python3 -c 'import sys, urllib.request as u
o = u.build_opener(u.ProxyHandler({}))
o.open(u.Request(sys.argv[1], data=open(sys.argv[2], "rb").read(), method="PUT"), timeout=60)' \
  "http://127.0.0.1:${BASH_REMATCH[2]}/v1/files/package.deb" "$scratch/package.deb"
export SSL_CERT_FILE="$scratch/emulator/ca.pem" no_proxy="*"
mkdir -p "$scratch/out"
for client in "$@"; do
  printf '%s: ' "$client"
  "$client" "https://localhost:$port/files/package.deb" "$scratch/out/package.deb"
  cmp -s "$scratch/package.deb" "$scratch/out/package.deb" || { echo "download: content differs" >&2; exit 1; }
done
