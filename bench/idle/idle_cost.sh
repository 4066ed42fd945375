#!/usr/bin/env bash
# The idle cost of an approved, connected agent: over a quiet window (60 s by
# default) the wake-ups per second (voluntary context switches of all its
# threads, from /proc/<pid>/task/*/status: each is a sleep that a wake-up
# ends; the involuntary ones, preemptions that a busy machine adds, are shown
# apart), the resident memory (RSS, and PSS and private from
# /proc/<pid>/smaps_rollup) and the CPU time. Runs the
# real agent against directory-emulator in a scratch folder; needs a build in
# build/default. Figures go into issue notes, never into assertions.
#
#   bench/idle/idle_cost.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
window="${1:-60}"
bin="$PWD/build/default"
scratch="$(mktemp -d /tmp/dedeza-zivodez-idle.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "idle_cost: $*" >&2; exit 1; }
wait_for() {
  local limit=$1; shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do [ "$SECONDS" -lt "$deadline" ] || fail "timed out: $*"; sleep 0.2; done
}
admin() {
  python3 -c 'import sys, urllib.request as u
o = u.build_opener(u.ProxyHandler({}))
r = u.Request(sys.argv[1] + sys.argv[3], data=(sys.argv[4].encode() if len(sys.argv) > 4 else None),
              method=sys.argv[2], headers={"Content-Type": "application/json"})
print(o.open(r, timeout=30).read().decode())' "$admin_url" "$@"
}

"$bin/tools/directory_emulator/directory-emulator" --state "$scratch/emulator" \
  --listen 127.0.0.1:0 --admin 127.0.0.1:0 >"$scratch/emulator.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q "directory-emulator ready" "$scratch/emulator.out"
[[ $(cat "$scratch/emulator.out") =~ listen\ 127\.0\.0\.1:([0-9]+)\ admin\ 127\.0\.0\.1:([0-9]+) ]] ||
  fail "no ready line"
admin_url="http://127.0.0.1:${BASH_REMATCH[2]}"
export PROGRAMDATA="$scratch/pd" DZ_SOCKET_PATH="$scratch/agent.sock"
export SSL_CERT_FILE="$scratch/emulator/ca.pem" no_proxy="127.0.0.1,localhost"
data="$PROGRAMDATA/Brevane/DizaVezereraDered"
"$bin/tools/ctl/dedeza-zivodez-ctl" provision --tenant idle --domain "localhost:${BASH_REMATCH[1]}" \
  --enrol "$admin_url" >"$scratch/provision.out" 2>&1 || fail "provision: $(cat "$scratch/provision.out")"
uuid="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["bios_uuid"])' "$data/device_signature")"
admin PUT "/v1/devices/$uuid/status" '{"status": "updated"}' >/dev/null
# Past the installation's first start and reboot: an approved device.
printf approved >"$data/device_status"
"$bin/main/dedeza-zivodez" >"$scratch/agent.out" 2>&1 &
agent=$!
pids+=("$agent")
approved() { [ "$(cat "$data/device_status" 2>/dev/null)" = approved ]; }
master_key() { "$bin/tools/signin_client/signin-client" check-master-key | grep -q "ready: true"; }
wait_for 90 approved
wait_for 90 master_key
sleep 5  # let the start-up work (first sync, reports) settle

switches() {
  local total=0 n
  for f in /proc/"$agent"/task/*/status; do
    n=$(awk -v k="${1:-voluntary}_ctxt_switches:" '$1 == k {s += $2} END {print s + 0}' "$f" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$agent/status"; }
rss_parts() { awk '/^Rss(Anon|File|Shmem)/ {printf "%s %.1f MiB  ", $1, $2 / 1024}' "/proc/$agent/status"; }
threads() { ls "/proc/$agent/task" | wc -l; }
# The proportional set size (each shared page divided among the processes
# that map it) and the private part (pages no other process maps).
pss_private() {
  awk '/^(Pss|Private_Clean|Private_Dirty):/ {v[$1] = $2}
       END {printf "PSS %.1f MiB, private %.1f MiB", v["Pss:"] / 1024,
                   (v["Private_Clean:"] + v["Private_Dirty:"]) / 1024}' "/proc/$agent/smaps_rollup"
}

per_thread() {
  for d in /proc/"$agent"/task/*; do
    echo "$(basename "$d") $(awk '$1 == "voluntary_ctxt_switches:" {s += $2} END {print s + 0}' "$d/status")"
  done
}
per_thread >"$scratch/threads0"
s0=$(switches); p0=$(switches nonvoluntary); c0=$(cpu_ticks); t0=$(date +%s.%N)
sleep "$window"
s1=$(switches); p1=$(switches nonvoluntary); c1=$(cpu_ticks); t1=$(date +%s.%N)
per_thread >"$scratch/threads1"
echo "busiest threads (tid: context switches in the window):"
join "$scratch/threads0" "$scratch/threads1" | awk '{print $3 - $2, $1}' | sort -rn | head -4 |
  while read -r n tid; do echo "  $tid: $n"; done
kill -0 "$agent" 2>/dev/null || fail "the agent exited during the window"
echo "resident parts:     $(rss_parts)"
echo "shared out:         $(pss_private)"
echo "shared libraries:   $(awk '$6 ~ /\.so/ {print $6}' "/proc/$agent/maps" | sort -u | wc -l) mapped"
echo "largest resident mappings (KiB):"
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anon]" : $6)} /^Rss:/ {rss[name] += $2}
     END {for (n in rss) print rss[n], n}' "/proc/$agent/smaps" | sort -rn | head -"${DZ_IDLE_MAPPINGS:-8}" |
  while read -r kib name; do echo "  $kib $name"; done
hz=$(getconf CLK_TCK)
python3 - "$s0" "$s1" "$c0" "$c1" "$t0" "$t1" "$hz" "$(rss_kib)" "$(threads)" "$((p1 - p0))" <<'PY'
import sys
s0, s1, c0, c1 = map(int, sys.argv[1:5]); t0, t1 = map(float, sys.argv[5:7])
hz, rss, threads, preempted = int(sys.argv[7]), int(sys.argv[8]), int(sys.argv[9]), int(sys.argv[10])
secs = t1 - t0
print(f"idle window:        {secs:.1f} s, {threads} threads")
print(f"wake-ups:           {(s1 - s0) / secs:.3f} /s ({s1 - s0} voluntary context switches;"
      f" {preempted} involuntary)")
print(f"resident memory:    {rss / 1024:.1f} MiB")
print(f"cpu:                {(c1 - c0) / hz * 1000:.0f} ms = {(c1 - c0) / hz / secs * 100:.3f} %")
PY
