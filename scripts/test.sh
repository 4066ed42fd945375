#!/usr/bin/env bash
# Installs the dependencies, builds the agent and its tools, and runs the whole
# test suite through CTest.
#   scripts/test.sh                  the default build
#   scripts/test.sh asan tsan ...    the named presets, one after the other
# With several presets, the first is built in the foreground and the others
# one after the other in the background, at the lowest priority, while the
# tests of the presets before them run: the tests leave much of the
# processor idle (they wait on timers, peers and the disk), and the builds
# take it without slowing them.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)

build() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$(nproc)"
}

bash scripts/install-deps.sh
echo "== preset ${presets[0]}"
build "${presets[0]}"

later=("${presets[@]:1}")
if [ ${#later[@]} -gt 0 ]; then
  state=$(mktemp -d)
  # Job control gives the builder a process group of its own, so that a
  # failure here ends its compilers too. (Not setsid: a session of its own
  # would get a scheduling group of its own, which its nice value does not
  # reach.)
  set -m
  nice -n 19 bash -c '
    for preset; do
      if cmake --preset "$preset" && cmake --build --preset "$preset" -j "$(nproc)"; then
        echo 0 >"$0/$preset.rc"
      else
        echo 1 >"$0/$preset.rc"
        exit 1
      fi >"$0/$preset.log" 2>&1
    done' "$state" "${later[@]}" &
  builder=$!
  set +m
  trap 'kill -- -$builder 2>/dev/null || true; rm -rf "$state"' EXIT
fi

for preset in "${presets[@]}"; do
  if [ "$preset" != "${presets[0]}" ]; then
    echo "== preset $preset"
    started=$SECONDS
    while [ ! -f "$state/$preset.rc" ] && kill -0 "$builder" 2>/dev/null; do sleep 2; done
    cat "$state/$preset.log" 2>/dev/null || true
    [ -f "$state/$preset.rc" ] || { echo "!! the background build ended before preset $preset"; exit 1; }
    echo "(built in the background; the tests waited $((SECONDS - started)) s for it)"
    [ "$(cat "$state/$preset.rc")" = 0 ] || { echo "!! preset $preset did not build"; exit 1; }
  fi
  ctest --preset "$preset" -j "$(nproc)" --timeout 300
done
