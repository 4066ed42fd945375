#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang-19, libFuzzer, ASan+UBSan) and
# runs each over its seed corpus in fuzz/corpus/<target>/ and then for a time
# budget. A crash, a sanitizer report, a leak or a hang fails the script; the
# input that caused it is left in build/fuzz/artifacts/<target>/.
#   scripts/fuzz.sh                 every target (one per fuzz/corpus/ folder), 20 s each
#   scripts/fuzz.sh -t 5            the CI step: every target, 5 s each
#   scripts/fuzz.sh -t 3600 fuzz_ipc  one target for an hour
#   scripts/fuzz.sh -b                build only (CI builds while the Linux tests run)
# New interesting inputs of a run go to build/fuzz/found/<target>/ (never into
# the checked-in seeds); copy a reproducer into fuzz/corpus/ after its fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
build_only=
while getopts "bt:" opt; do
  case $opt in
    b) build_only=1 ;;
    t) seconds=$OPTARG ;;
    *) echo "usage: $0 [-b] [-t seconds] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
build_targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target has its seed folder, so a new target joins the run by itself.
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
  build_targets=(fuzz_all)
fi

# clang-19 and its libFuzzer runtime serve the fuzz build alone.
bash scripts/install-deps.sh
if ! dpkg-query -W -f='${Status}' libclang-rt-19-dev 2>/dev/null | grep -q 'install ok installed'; then
  [ "$(id -u)" -eq 0 ] || { echo "fuzz.sh: run as root to install clang-19" >&2; exit 1; }
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-19 libclang-rt-19-dev
fi
cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${build_targets[@]}" -j "$(nproc)"
[ -z "$build_only" ] || exit 0

status=0
for target in "${targets[@]}"; do
  corpus=fuzz/corpus/$target
  found=build/fuzz/found/$target
  artifacts=build/fuzz/artifacts/$target/
  mkdir -p "$found" "$artifacts"
  echo "== $target: ${seconds}s"
  start=$(date +%s)
  # The seeds first (every one must pass), then new inputs for the budget.
  if ! build/fuzz/fuzz/$target -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$found" "$corpus" >"build/fuzz/$target.log" 2>&1; then
    echo "!! $target failed; see build/fuzz/$target.log and $artifacts"
    tail -40 "build/fuzz/$target.log"
    status=1
  fi
  grep -E "^#[0-9]+ +DONE|stat::number_of_executed_units" "build/fuzz/$target.log" | tail -2 || true
  echo "   $(($(date +%s) - start))s"
done
exit $status
