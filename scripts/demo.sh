#!/usr/bin/env bash
# The agent's main job on a scratch data folder: provisions it as the
# installation would, runs the agent in the foreground and shows its log.
# Stops after DEMO_SECONDS (default 5) or on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dedeza-zivodez dedeza-zivodez-ctl
ctl=./build/default/tools/ctl/dedeza-zivodez-ctl

scratch="$(mktemp -d /tmp/dedeza-zivodez-demo.XXXXXX)"
data="$scratch/Brevane/DizaVezereraDered"
PROGRAMDATA="$scratch" "$ctl" provision --tenant demo --domain 127.0.0.1:8443

PROGRAMDATA="$scratch" ./build/default/main/dedeza-zivodez &
agent=$!
trap 'kill -TERM $agent 2>/dev/null || true' INT
sleep "${DEMO_SECONDS:-5}"
kill -TERM "$agent" 2>/dev/null || true
wait "$agent" || true

echo "---- $data/log/service.log"
cat "$data/log/service.log"
echo "----"
PROGRAMDATA="$scratch" "$ctl" status
