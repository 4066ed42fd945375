#!/usr/bin/env bash
# Download throughput of a 50 MiB package from directory-emulator over HTTPS
# on loopback, one run per client given: each argument is a download_bench
# binary (this tree's, and one built from an older tree to compare). Figures
# go into issue notes, never into assertions.
#
#   bench/auto_update/download.sh [--runs N] [--baseline COMMIT] [BENCH_BINARY...]
#
# --baseline COMMIT exports that commit of this repository into a scratch tree
# under ~/.cache/dedeza-zivodez (outside the work trees), adds this folder's
# bench to it, builds download_bench there and runs it after the others; with
# no binary given, this tree's build/default one runs first. --runs N repeats
# the round of clients N times, so the figures of both come from one run.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="$PWD/build/default"
runs=1
baseline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --baseline) baseline="$2"; shift 2 ;;
    *) break ;;
  esac
done
clients=("$@")
[ ${#clients[@]} -gt 0 ] || clients=("$bin/bench/auto_update/download_bench")

# Builds download_bench from `$1` in a tree of its own; prints the binary.
build_baseline() {
  local commit tree
  commit="$(git rev-parse --verify "$1^{commit}")"
  tree="${XDG_CACHE_HOME:-$HOME/.cache}/dedeza-zivodez/download-baseline-${commit:0:12}"
  if [ ! -f "$tree/CMakeLists.txt" ]; then
    mkdir -p "$tree"
    git archive "$commit" | tar -x -C "$tree"
  fi
  rm -rf "$tree/bench/auto_update"
  cp -r bench/auto_update "$tree/bench/auto_update"
  (cd "$tree" && cmake --preset default -DDZ_BUILD_TESTS=OFF >&2 &&
    cmake --build --preset default -j2 --target download_bench >&2)
  echo "$tree/build/default/bench/auto_update/download_bench"
}
[ -z "$baseline" ] || clients+=("$(build_baseline "$baseline")")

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
for run in $(seq "$runs"); do
  for client in "${clients[@]}"; do
    printf 'run %s, %s: ' "$run" "$client"
    "$client" "https://localhost:$port/files/package.deb" "$scratch/out/package.deb"
    cmp -s "$scratch/package.deb" "$scratch/out/package.deb" || { echo "download: content differs" >&2; exit 1; }
  done
done
