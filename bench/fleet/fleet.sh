#!/usr/bin/env bash
# A fleet on one machine: N approved agents (200 by default), each with its
# own data folder, sign-in socket, scratch system root and machine id,
# against one directory emulator. Then two storms:
#   restart  the emulator is stopped and started again on the same ports;
#   refusal  every session is dropped while the emulator answers every
#            upgrade with 503 for REFUSAL seconds (30 by default).
# For each: the dials per 100 ms (every upgrade that reached the emulator),
# the peak, the total, and the time until every agent is connected again;
# and the agents' private memory before and after. Then the simulation of
# 100,000 devices with the agent's own delay function (fleet_sim).
# Needs a build in build/default. Figures go into issue notes, never into
# assertions.
#
#   bench/fleet/fleet.sh [AGENTS] [REFUSAL_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
agents="${1:-200}"
refusal="${2:-30}"
bin="$PWD/build/default"
scratch="$(mktemp -d /tmp/dedeza-zivodez-fleet.XXXXXX)"
pids=()
emulator_pid=""
cleanup() {
  for pid in "${pids[@]}" $emulator_pid; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" $emulator_pid; do wait "$pid" 2>/dev/null || true; done
  exec 3>&- || true
  [ -z "${stamper:-}" ] || wait "$stamper" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "fleet: $*" >&2; exit 1; }
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do [ "$SECONDS" -lt "$deadline" ] || fail "timed out: $*"; sleep 0.2; done
}
# The agents and the emulator need a descriptor each per session.
ulimit -n "$(ulimit -Hn)"

# Every line of the emulator's standard error with the time it was read.
stamp() {
  python3 -u -c '
import sys, time
while True:
    line = sys.stdin.readline()
    if not line:
        break
    sys.stdout.write(f"{time.time():.3f} {line}")
    sys.stdout.flush()'
}
# One reader for every run of the emulator, started once: a reader started
# with each run would stamp the first lines late, by its own start-up.
mkfifo "$scratch/emulator.fifo"
stamp <"$scratch/emulator.fifo" >>"$scratch/emulator.log" &
stamper=$!
exec 3>"$scratch/emulator.fifo"  # held open, so the reader sees no end between runs
listen_port=0
admin_port=0
start_emulator() {
  : >"$scratch/emulator.ready"
  "$bin/tools/directory_emulator/directory-emulator" --state "$scratch/emulator" \
    --listen "127.0.0.1:$listen_port" --admin "127.0.0.1:$admin_port" \
    >"$scratch/emulator.ready" 2>&3 &
  emulator_pid=$!
  wait_for 30 grep -q "directory-emulator ready" "$scratch/emulator.ready"
  [[ $(cat "$scratch/emulator.ready") =~ listen\ 127\.0\.0\.1:([0-9]+)\ admin\ 127\.0\.0\.1:([0-9]+) ]] ||
    fail "no ready line"
  listen_port=${BASH_REMATCH[1]}
  admin_port=${BASH_REMATCH[2]}
}
stop_emulator() {
  kill -TERM "$emulator_pid"
  wait "$emulator_pid" || fail "the emulator did not stop cleanly"
  emulator_pid=""
}
admin() {
  python3 -c 'import sys, urllib.request as u
o = u.build_opener(u.ProxyHandler({}))
r = u.Request(sys.argv[1] + sys.argv[3], data=(sys.argv[4].encode() if len(sys.argv) > 4 else None),
              method=sys.argv[2], headers={"Content-Type": "application/json"})
print(o.open(r, timeout=60).read().decode())' "http://127.0.0.1:$admin_port" "$@"
}
connected_count() {
  admin GET /v1/devices | python3 -c 'import json, sys
print(sum(1 for d in json.load(sys.stdin) if d["connected"]))'
}
all_connected() { [ "$(connected_count)" -eq "$agents" ]; }
none_connected() { [ "$(connected_count)" -eq 0 ]; }

# Private memory (clean + dirty, KiB) of every agent: "mean max".
private_memory() {
  for pid in "${pids[@]}"; do
    awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup"
  done | awk '{s += $1; if ($1 > m) m = $1} END {printf "%.2f MiB mean, %.2f MiB max", s / NR / 1024, m / 1024}'
}

# The dials after `since` (emulator log time): per 100 ms, peak, total and the
# time from `since` to the last agent's connection.
dial_figures() {
  python3 - "$scratch/emulator.log" "$1" "$agents" <<'PY'
import sys
log, since, agents = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
dials, connected = [], {}
for line in open(log):
    t, _, text = line.partition(" ")
    t = float(t)
    if t < since:
        continue
    if "refused an upgrade" in text or " connected" in text:
        dials.append(t - since)
    if text.rstrip().endswith(" connected"):
        connected[text.split("device ")[1].split(" ")[0]] = t - since
bins = {}
for d in dials:
    bins[int(d * 10)] = bins.get(int(d * 10), 0) + 1
peak_bin = max(bins, key=bins.get) if bins else 0
print(f"  dials: {len(dials)}, peak {bins.get(peak_bin, 0)} per 100 ms at {peak_bin / 10:.1f} s")
print(f"  all {agents} back after: {max(connected.values()):.1f} s" if len(connected) >= agents
      else f"  only {len(connected)} of {agents} back")
row = " ".join(str(bins.get(b, 0)) for b in range(0, max(bins) + 1)) if bins else ""
print(f"  dials per 100 ms: {row}")
PY
}

start_emulator
export SSL_CERT_FILE="$scratch/emulator/ca.pem" no_proxy="127.0.0.1,localhost" HTTPS_PROXY="" https_proxy=""

# One system root made once; each agent's copy differs in its machine id.
template="$scratch/root-template"
vda="sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda"
mkdir -p "$template/etc" "$template/$vda" "$template/sys/dev/block" "$template/sys/class/block" \
  "$template/dev" "$template/proc/self"
echo "254:0" >"$template/$vda/dev"
echo "SERIAL-FLEET" >"$template/$vda/serial"
ln -s "../../devices/pci0000:00/0000:00:02.0/virtio1/block/vda" "$template/sys/dev/block/254:0"
ln -s "../../devices/pci0000:00/0000:00:02.0/virtio1/block/vda" "$template/sys/class/block/vda"
: >"$template/dev/vda"
printf '27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n' >"$template/proc/self/mountinfo"

echo "provisioning $agents agents ..."
for i in $(seq 1 "$agents"); do
  home="$scratch/agent$i"
  mkdir -p "$home"
  cp -a "$template" "$home/root"
  printf '%032x\n' "$((0x5eed0000 + i))" >"$home/root/etc/machine-id"
  PROGRAMDATA="$home/pd" DZ_SYSTEM_ROOT="$home/root" \
    "$bin/tools/ctl/dedeza-zivodez-ctl" provision --tenant fleet --domain "localhost:$listen_port" \
    --enrol "http://127.0.0.1:$admin_port" >"$home/provision.out" 2>&1 ||
    fail "provision $i: $(cat "$home/provision.out")"
  data="$home/pd/Brevane/DizaVezereraDered"
  uuid="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bios_uuid"])' "$data/device_signature")"
  admin PUT "/v1/devices/$uuid/status" '{"status": "updated"}' >/dev/null
  printf approved >"$data/device_status"
done

# The agent binaries measured, one after the other on the same provisioned
# fleet: "name=path" words, by default this build's agent alone. A baseline
# built from an older commit goes first, so that both runs meet the same
# emulator and folders:
#   DZ_FLEET_AGENTS="before=/tmp/base/build/default/main/dedeza-zivodez
#                    after=$PWD/build/default/main/dedeza-zivodez" bench/fleet/fleet.sh
read -r -a runs <<<"${DZ_FLEET_AGENTS:-this=$bin/main/dedeza-zivodez}"
for run in "${runs[@]}"; do
  name=${run%%=*}
  agent_bin=${run#*=}
  [ -x "$agent_bin" ] || fail "no agent binary at $agent_bin"
  echo
  echo "== $name: $agent_bin"
  echo "starting $agents agents ..."
  for i in $(seq 1 "$agents"); do
    home="$scratch/agent$i"
    PROGRAMDATA="$home/pd" DZ_SYSTEM_ROOT="$home/root" DZ_SOCKET_PATH="$home/agent.sock" \
      "$agent_bin" >"$home/agent.out" 2>&1 &
    pids+=($!)
  done
  start=$(date +%s.%N)
  wait_for 600 all_connected
  echo "all $agents connected after $(python3 -c "import time; print(f'{time.time() - $start:.1f}')") s"
  sleep 5
  echo "private memory after the first session: $(private_memory)"

  echo "storm 1: the emulator restarts"
  stop_emulator
  since=$(date +%s.%N)
  start_emulator
  wait_for 600 all_connected
  sleep 2
  dial_figures "$since"

  echo "storm 2: every session dropped, upgrades refused (503) for $refusal s"
  admin PUT /v1/behaviour '{"refuse": "reject"}' >/dev/null
  # The time of the first drop, taken by the process that drops them.
  since=$(admin GET /v1/devices | python3 -c '
import json, sys, time, urllib.request as u
o = u.build_opener(u.ProxyHandler({}))
devices = json.load(sys.stdin)
print(f"{time.time():.3f}")
for d in devices:
    o.open(u.Request(sys.argv[1] + "/v1/devices/" + d["uuid"] + "/disconnect", data=b"{}",
                     method="POST"), timeout=60).read()' "http://127.0.0.1:$admin_port")
  sleep "$refusal"
  admin PUT /v1/behaviour '{"refuse": "none"}' >/dev/null
  wait_for 600 all_connected
  sleep 2
  dial_figures "$since"
  echo "private memory after the storms: $(private_memory)"

  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  wait_for 120 none_connected
done

echo
echo "simulation:"
"$bin/bench/fleet/fleet_sim" 100000
