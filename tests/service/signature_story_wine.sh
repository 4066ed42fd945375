#!/usr/bin/env bash
# The start-up signature check of the Windows agent under Wine, on the test
# build of the agent and its ctl (the product's code with the fakes of the
# calls Wine lacks; see tests/support/fakes). Wine reports no disk extent for
# the system volume, so the product agent cannot collect a signature: the
# last step shows it logging "checkDeviceSignature failed (...)" and idling.
#
#   signature_story_wine.sh <wine-run.sh> <wine prefix> <test ctl.exe> <test agent.exe> <agent.exe>
#
# 1. ctl provision writes the fingerprint (the fake's disk serial, Wine's
#    firmware UUID and adapters);
# 2. the next start compares it, finds it unchanged, rewrites it and goes on;
# 3. a fingerprint from another machine makes the start mark
#    "device_signature_changed", rewrite the fingerprint and start nothing;
# 4. the start after that passes the check and idles in that status;
# 5. the product agent, on Wine's real calls, fails the check and idles.
#
# The programs run by hand read the ProgramData every Wine program sees, the
# folder the service lifecycle test uses too: both hold the resource lock
# "dz_windows_service".
set -euo pipefail
wine_run=$1 prefix=$2 ctl=$3 test_agent=$4 agent=$5
export WINEPREFIX=$prefix
data="$prefix/drive_c/ProgramData/Brevane/DizaVezereraDered"
fakes="$(dirname "$test_agent")/wine-fakes"
work=$(mktemp -d)
serial=WINE-STORY-0001

agent_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$data" "$fakes" "$work"
  rmdir "$prefix/drive_c/ProgramData/Brevane" 2>/dev/null || true
}
trap cleanup EXIT
wineserver -p60 >/dev/null 2>&1 || true

failed=0
expect() {  # <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
log_has() { [ -f "$data/log/service.log" ] && grep -qF -- "$1" "$data/log/service.log"; }
wait_for() {  # <what> <command...>: polls for up to 20 s
  local what=$1; shift
  for _ in $(seq 1 200); do "$@" && return 0; sleep 0.1; done
  echo "FAILED: never: $what"
  return 1
}
status_is() { [ "$(cat "$data/device_status" 2>/dev/null)" = "$1" ]; }
start() {  # <program.exe>: the agent started by hand, in the background
  env -u PROGRAMDATA "$wine_run" "$prefix" "$1" >>"$work/agent.out" 2>&1 </dev/null &
  agent_pid=$!
}
stop() {  # Ctrl-C, then wait for the agent to end
  kill -INT "$agent_pid" 2>/dev/null || true
  for _ in $(seq 1 200); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
}
starts() { grep -cF "====== Start service:" "$data/log/service.log" 2>/dev/null || true; }
wait_start_line() {  # <count>: the agent has logged its start line <count> times
  wait_for "start line number $1" sh -c '[ "$(grep -cF "====== Start service:" "$0")" -ge "$1" ]' \
    "$data/log/service.log" "$1"
}

rm -rf "$data"
mkdir -p "$fakes"
cat >"$fakes/device_uuid.json" <<JSON
{"system_disk_extents": [0],
 "disk_drives": [{"DeviceID": "\\\\\\\\.\\\\PHYSICALDRIVE0", "SerialNumber": "$serial"}]}
JSON

echo "== 1. ctl provision (test build)"
out=$(env -u PROGRAMDATA "$wine_run" "$prefix" "$ctl" provision --tenant acme --domain localhost:1 \
      2>&1 </dev/null | tr -d '\r') || { echo "$out"; echo "FAILED: provision"; exit 1; }
echo "$out"
sig=$(cat "$data/device_signature")
echo "device_signature: $sig"
expect "the fingerprint holds the fake's disk serial" grep -qF "\"disk_uuids\":[\"$serial\"]" <<<"$sig"
expect "the fingerprint holds a firmware UUID" \
  grep -qE '"bios_uuid":"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"' <<<"$sig"
expect "status newly_installed" status_is newly_installed

echo "== 2. the next start compares and rewrites the fingerprint"
inode=$(stat -c %i "$data/device_signature")
start "$test_agent"
expect "the test agent logs its fakes" wait_for "fake installed" grep -qF "dz-test-fake: device_uuid fake installed" "$work/agent.out"
expect "the comparison is logged" wait_for "Compare Signature" log_has "Compare Signature:"
expect "the start goes on with the loaded status" \
  wait_for "status line" log_has "Service start with status 'newly_installed'"
stop
expect "the fingerprint was rewritten" [ "$(stat -c %i "$data/device_signature")" != "$inode" ]
expect "with the same content" [ "$(cat "$data/device_signature")" = "$sig" ]
# newly_installed became reboot_needed at the start, and init at the stop.
expect "status init" status_is init

echo "== 3. a fingerprint from another machine"
sed 's/"bios_uuid":"[^"]*"/"bios_uuid":"00000000-1111-2222-3333-444444444444"/' \
  <<<"$sig" >"$data/device_signature"
before=$(starts)
start "$test_agent"
wait_start_line $((before + 1))
expect "status device_signature_changed" wait_for "device_signature_changed" status_is device_signature_changed
stop
expect "the current fingerprint was stored" [ "$(cat "$data/device_signature")" = "$sig" ]
expect "no thread started: no status line" \
  sh -c '! grep -qF "Service start with status '"'"'reboot_needed'"'"'" "$1"' _ "$data/log/service.log"

echo "== 4. the next start passes the check and idles"
before=$(starts)
start "$test_agent"
expect "idles in device_signature_changed" \
  wait_for "status line" log_has "Service start with status 'device_signature_changed'"
stop

echo "== 5. the product agent on Wine's real calls"
: >"$work/agent.out"
before=$(starts)
start "$agent"
wait_start_line $((before + 1))
expect "the product logs the failed check" \
  wait_for "checkDeviceSignature failed" log_has "checkDeviceSignature failed (no disk extent for volume"
stop
expect "and leaves the status alone" status_is device_signature_changed
expect "the product agent installed no fake" sh -c '! grep -qF dz-test-fake "$1"' _ "$work/agent.out"

echo "== service.log"
cat "$data/log/service.log"
exit $failed
