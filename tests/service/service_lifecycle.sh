#!/usr/bin/env bash
# The product agent as a service of Wine's service control manager, installed
# and removed by the product ctl: provision, install, `sc start` reaches
# RUNNING and the agent logs its start line, `sc stop` reaches STOPPED with
# the stop line after it and no stop time-out, uninstall removes the service
# (and stops it first when it still runs). Started by hand instead, the agent
# runs in the console and Ctrl-C (SIGINT, which Wine turns into the console's
# Ctrl-C) runs its stop. The stop's duration is printed, never judged.
#
#   service_lifecycle.sh <wine-run.sh> <wine prefix> <dedeza-zivodez-ctl.exe> <dedeza-zivodez.exe>
#
# Wine's services.exe starts a service with an environment block of its own
# (CreateEnvironmentBlock: the registry's variables, not its caller's), in
# which ProgramData is C:\users\Public (Windows: C:\ProgramData, as every
# other Wine program sees it). So the service reads that folder of the
# build's own Wine prefix, and ctl is pointed at the same one: the test
# clears the agent's folder there before and after. Tests that register the
# service hold the ctest resource lock "dz_windows_service".
set -euo pipefail
wine_run=$1 prefix=$2 ctl=$3 agent=$4
export WINEPREFIX=$prefix
service_data="$prefix/drive_c/users/Public/Brevane/DizaVezereraDered"
data=$service_data  # the folder whose log the checks read
work=$(mktemp -d)

# Every Wine program's output goes to a file: services.exe and the service it
# starts inherit the output of the Wine process that started them, and a
# test reading a pipe they hold would never see its end.
# win, as_service, sc_state, wait_state, expect
source "$(cd "$(dirname "$0")/../support" && pwd)/wine_service.sh"
log_has() { [ -f "$data/log/service.log" ] && grep -qF -- "$1" "$data/log/service.log"; }
wait_log() {  # <text>
  for _ in $(seq 1 200); do log_has "$1" && return 0; sleep 0.1; done
  echo "FAILED: service.log never showed: $1"
  return 1
}
line_of() { grep -nF -- "$1" "$data/log/service.log" | tail -1 | cut -d: -f1; }

agent_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  win sc stop dedeza-zivodez >/dev/null 2>&1 || true
  win sc delete dedeza-zivodez >/dev/null 2>&1 || true
  rm -rf "$service_data" "$prefix/drive_c/ProgramData/Brevane/DizaVezereraDered" "$work"
  rmdir "$prefix/drive_c/users/Public/Brevane" "$prefix/drive_c/ProgramData/Brevane" 2>/dev/null || true
}
trap cleanup EXIT

# One wineserver for the whole test, so that services.exe and the registry
# stay up between the Wine programs it runs: when none runs for the prefix,
# start one that outlives its last process by a minute (and then ends by
# itself); a run that holds one already (scripts/test-windows.sh) keeps it.
wineserver -p60 >/dev/null 2>&1 || true


if [ "$(sc_state)" != absent ]; then
  echo "a service dedeza-zivodez is registered already in $prefix; removing it"
  cleanup
  mkdir -p "$work"
fi
rm -rf "$service_data"

echo "== ctl provision"
if out=$(as_service "$ctl" provision --tenant acme --domain localhost:1); then
  echo "$out"
elif grep -q "collect device signature (no disk extent for volume" <<<"$out"; then
  # Wine reports no disk extent for the system volume, so the product ctl
  # cannot collect the device signature (signature_story_wine runs that on
  # the test build). A provision that fails leaves nothing behind; the
  # agent only needs a data folder with its log folder to log
  # "checkDeviceSignature failed" and idle, which is all this test needs.
  echo "$out"
  echo "(under Wine provision stops at the device signature: no disk extent)"
  [ ! -e "$data" ] || { echo "FAILED: a failed provision left $data behind"; exit 1; }
  mkdir -p "$data/log"
else
  echo "$out"; echo "FAILED: ctl provision"; exit 1
fi
[ -d "$data/log" ] || { echo "FAILED: no log folder"; exit 1; }

echo "== ctl install"
# The build keeps the agent and ctl in separate folders: without --binary,
# install looks next to ctl and finds nothing.
out=$(win "$ctl" install) && status=0 || status=$?
expect "install without the agent next to ctl fails (exit $status): $out" \
  sh -c '[ "$1" -ne 0 ] && printf %s "$2" | grep -q "is not there"' _ "$status" "$out"
expect "and registers nothing" [ "$(sc_state)" = absent ]
agent_win=$(winepath -w "$agent" 2>/dev/null | tr -d '\r')
out=$(win "$ctl" install --binary "$agent_win") || { echo "$out"; echo "FAILED: ctl install"; exit 1; }
echo "$out"
expect "install names the agent's program" grep -qF "$agent_win" <<<"$out"
expect "the service is registered, stopped" [ "$(sc_state)" = STOPPED ]
reg=$(win reg query 'HKLM\System\CurrentControlSet\Services\dedeza-zivodez' || true)
for want in "DisplayName *REG_SZ *Brevane Vori Vuruduvu Agent Service" \
            "Description *REG_SZ *Brevane Vori Vuruduvu Agent Service" \
            "Start *REG_DWORD *0x2\$" "Type *REG_DWORD *0x10\$" "ObjectName *REG_SZ *LocalSystem"; do
  expect "registered with $want" grep -q "$want" <<<"$reg"
done
# Wine gap: ChangeServiceConfig2 accepts the failure actions and stores
# nothing (Windows keeps them in the value FailureActions); a Wine that
# stores them fails here, and the restart actions can then be checked.
expect "Wine gap: no FailureActions value" sh -c '! printf %s "$1" | grep -q FailureActions' _ "$reg"
# The event source: the agent's program is its message file (the message's
# resource itself is checked by logger_test's EventMessageFile case).
events_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\dedeza-zivodez'
events=$(win reg query "$events_key" || true)
message_file=$(sed -n 's/^ *EventMessageFile *REG_EXPAND_SZ *//p' <<<"$events")
expect "event source names the agent as its message file ($message_file)" \
  [ "$message_file" = "$agent_win" ]
expect "event source supports errors, warnings, information" grep -Eq "TypesSupported *REG_DWORD *0x7\$" <<<"$events"
out=$(win "$ctl" install --binary "$agent_win") && status=0 || status=$?
expect "a second install fails (exit $status): $out" \
  sh -c '[ "$1" -ne 0 ] && printf %s "$2" | grep -q "installed already"' _ "$status" "$out"

echo "== sc start"
win sc start dedeza-zivodez || true
expect "RUNNING" wait_state RUNNING
start_line="====== Start service: 1.0.0-00220 ======"
stop_line="====== Stop service: 1.0.0-00220 ======"
expect "service.log has the start line" wait_log "$start_line"

echo "== sc stop"
begin=$(date +%s%N)
win sc stop dedeza-zivodez || true
expect "STOPPED" wait_state STOPPED
end=$(date +%s%N)
echo "stop took $(( (end - begin) / 1000000 )) ms (sc stop to STOPPED, through sc query polls)"
expect "service.log has the stop line" log_has "$stop_line"
if log_has "$stop_line" && log_has "$start_line"; then
  expect "the stop line comes after the start line" \
    [ "$(line_of "$stop_line")" -gt "$(line_of "$start_line")" ]
fi
expect "no stop time-out" sh -c '! grep -qF "stopping service timeout" "$1"' _ "$data/log/service.log"

echo "== ctl uninstall of a running service stops it first"
win sc start dedeza-zivodez || true
expect "RUNNING again" wait_state RUNNING
stops_before=$(grep -cF -- "$stop_line" "$data/log/service.log" || true)
out=$(win "$ctl" uninstall) || { echo "$out"; echo "FAILED: ctl uninstall"; failed=1; }
echo "$out"
expect "uninstall stopped the service" \
  [ "$(grep -cF -- "$stop_line" "$data/log/service.log")" -gt "$stops_before" ]
expect "sc query: the service does not exist" [ "$(sc_state)" = absent ]
event_source_gone() { ! win reg query "$events_key" >/dev/null 2>&1; }
expect "the event source is removed" event_source_gone
out=$(win "$ctl" uninstall) && status=0 || status=$?
expect "a second uninstall fails (exit $status): $out" \
  sh -c '[ "$1" -ne 0 ] && printf %s "$2" | grep -q "not installed"' _ "$status" "$out"

echo "== service.log"
cat "$data/log/service.log"

echo "== started by hand: the agent runs in the console until Ctrl-C"
# A program started by hand reads the ProgramData every Wine program sees;
# the log folder is all the agent needs to log its start and stop.
console_data="$prefix/drive_c/ProgramData/Brevane/DizaVezereraDered"
rm -rf "$console_data"
mkdir -p "$console_data/log"
# wine-run.sh and wine exec the program, so this process is the agent, and
# Wine turns SIGINT into the console's Ctrl-C.
env -u PROGRAMDATA "$wine_run" "$prefix" "$agent" >"$work/console.out" 2>&1 </dev/null &
agent_pid=$!
data=$console_data
expect "the console run logs its start line" wait_log "$start_line"
kill -INT "$agent_pid"
for _ in $(seq 1 200); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$agent_pid" 2>/dev/null; then
  echo "FAILED: the agent still runs after Ctrl-C"; failed=1
  kill -KILL "$agent_pid" 2>/dev/null || true
fi
wait "$agent_pid" 2>/dev/null || true
expect "Ctrl-C ran the stop: the stop line is logged" log_has "$stop_line"
cat "$console_data/log/service.log"
rm -rf "$console_data"
exit $failed
