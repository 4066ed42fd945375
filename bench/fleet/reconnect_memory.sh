#!/usr/bin/env bash
# One approved agent whose session the emulator closes K times (1,000 by
# default): its private memory (clean + dirty pages of its own) after the
# first session and after every 100 reconnects, to tell a leak (growing all
# the way) from the allocator's warm-up (growing first, then flat). Each
# reconnect waits the agent's first redial (below 3 s), so K = 1,000 takes
# about half an hour. Needs a build in build/default. Figures go into issue
# notes, never into assertions.
#
#   bench/fleet/reconnect_memory.sh [RECONNECTS]
set -euo pipefail
cd "$(dirname "$0")/../.."
reconnects="${1:-1000}"
bin="$PWD/build/default"
scratch="$(mktemp -d /tmp/dedeza-zivodez-reconnect.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "reconnect_memory: $*" >&2; exit 1; }
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do [ "$SECONDS" -lt "$deadline" ] || fail "timed out: $*"; sleep 0.1; done
}

"$bin/tools/directory_emulator/directory-emulator" --state "$scratch/emulator" \
  --listen 127.0.0.1:0 --admin 127.0.0.1:0 >"$scratch/emulator.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q "directory-emulator ready" "$scratch/emulator.out"
[[ $(cat "$scratch/emulator.out") =~ listen\ 127\.0\.0\.1:([0-9]+)\ admin\ 127\.0\.0\.1:([0-9]+) ]] ||
  fail "no ready line"
admin_url="http://127.0.0.1:${BASH_REMATCH[2]}"
export PROGRAMDATA="$scratch/pd" DZ_SOCKET_PATH="$scratch/agent.sock"
export SSL_CERT_FILE="$scratch/emulator/ca.pem" no_proxy="127.0.0.1,localhost" HTTPS_PROXY="" https_proxy=""
data="$PROGRAMDATA/Brevane/DizaVezereraDered"
"$bin/tools/ctl/dedeza-zivodez-ctl" provision --tenant reconnect --domain "localhost:${BASH_REMATCH[1]}" \
  --enrol "$admin_url" >"$scratch/provision.out" 2>&1 || fail "provision: $(cat "$scratch/provision.out")"
uuid="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bios_uuid"])' "$data/device_signature")"

# The admin calls and the reconnect loop run in one Python process: a
# connection count polled every 50 ms.
export admin_url uuid reconnects
python3 -c 'import os, urllib.request as u, json
o = u.build_opener(u.ProxyHandler({}))
r = u.Request(os.environ["admin_url"] + "/v1/devices/" + os.environ["uuid"] + "/status",
              data=b"{\"status\": \"updated\"}", method="PUT")
o.open(r, timeout=30).read()'
printf approved >"$data/device_status"
"$bin/main/dedeza-zivodez" >"$scratch/agent.out" 2>&1 &
agent=$!
pids+=("$agent")
export agent
python3 - <<'PY'
import json, os, time, urllib.request as u
o = u.build_opener(u.ProxyHandler({}))
base, uuid, agent = os.environ["admin_url"], os.environ["uuid"], os.environ["agent"]
total = int(os.environ["reconnects"])

def device():
    return json.load(o.open(base + "/v1/devices/" + uuid, timeout=30))

def private_mib():
    kib = 0
    for line in open(f"/proc/{agent}/smaps_rollup"):
        if line.startswith(("Private_Clean:", "Private_Dirty:")):
            kib += int(line.split()[1])
    return kib / 1024

def wait_connections(n, limit=120):
    deadline = time.time() + limit
    while time.time() < deadline:
        d = device()
        if d["connected"] and d["connections"] >= n:
            return
        time.sleep(0.05)
    raise SystemExit(f"no connection {n} within {limit} s")

wait_connections(1)
time.sleep(5)  # the first session's start-up work
print(f"after the first session: {private_mib():.2f} MiB private", flush=True)
started = time.time()
for i in range(1, total + 1):
    o.open(u.Request(base + "/v1/devices/" + uuid + "/disconnect", data=b"{}", method="POST"),
           timeout=30).read()
    wait_connections(i + 1)
    if i % 100 == 0 or i == total:
        time.sleep(1)
        print(f"after {i} reconnects: {private_mib():.2f} MiB private "
              f"({time.time() - started:.0f} s)", flush=True)
PY
