#!/usr/bin/env bash
# The agent's whole story on the Windows build under Wine, step by step: the
# directory emulator runs natively on loopback; the test build of the agent
# (the product's code with the fakes of the calls Wine lacks, see
# tests/support/fakes) runs as a service of Wine's service control manager,
# connects with its signed handshake, is approved, receives its master key
# and opens its verifier database; directory users follow onto the local
# accounts of the account fake; the test build of signin-client.exe (the pipe
# owner answered as Windows would) signs in over the named
# pipe online, then offline with the directory silent; get_random_key and
# add_activity answer, and the activities reach the directory. Exits non-zero
# at the first failed step; 77 (skipped) without the Linux build's emulator.
#
#   windows_story_wine.sh <wine-run.sh> <wine prefix> <directory-emulator>
#       <test ctl.exe> <test agent.exe> <test signin-client.exe> <dz-test-root-store.exe>
#
# The service's trust in the emulator: Wine's services.exe gives a service an
# environment of its own (no SSL_CERT_FILE from here), and the agent trusts
# the machine's ROOT store; so the emulator's CA is added to the prefix's
# local-machine ROOT store before the service starts and removed at the end.
#
# It registers the service and uses the ProgramData of the build's Wine
# prefix and the wine-fakes folder of the test agent: it holds the ctest
# resource lock "dz_windows_service". STORY_KEEP=1 keeps the scratch folder.
set -euo pipefail
wine_run=$1 prefix=$2 emulator=$3 ctl=$4 agent=$5 signin=$6 root_store=$7
if [ ! -x "$emulator" ]; then
  echo "skipped: no Linux directory-emulator at $emulator (build the default preset first)"
  exit 77
fi
# Absolute paths: winepath and the service control manager get them.
for var in wine_run prefix emulator ctl agent signin root_store; do
  printf -v "$var" '%s' "$(realpath -m "${!var}")"
done
export WINEPREFIX=$prefix
support="$(cd "$(dirname "$0")/../support" && pwd)"
work=$(mktemp -d /tmp/dedeza-zivodez-windows-story.XXXXXX)
logs="$work/logs"
mkdir -p "$logs"
story="WINDOWS STORY"
# step, ok, fail, wait_for; admin, json_get; win, as_service, sc_state, wait_state
source "$support/story_steps.sh"
source "$support/emulator_admin.sh"
source "$support/wine_service.sh"

data="$prefix/drive_c/users/Public/Brevane/DizaVezereraDered"
fakes="$(dirname "$agent")/wine-fakes"
accounts="$fakes/user.state"
emulator_pid=
keeper_pid=
ca=
cleanup() {
  local rc=$?
  set +e
  if [ "$(sc_state)" != absent ]; then
    win sc stop dedeza-zivodez >/dev/null 2>&1
    wait_state STOPPED >/dev/null 2>&1
    win sc delete dedeza-zivodez >/dev/null 2>&1
  fi
  [ -n "$ca" ] && win "$root_store" remove "$(winepath -w "$ca" 2>/dev/null)" >/dev/null 2>&1
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null; wait "$emulator_pid" 2>/dev/null; fi
  exec 9>&-  # the keeper reads the end of its input and ends
  [ -n "$keeper_pid" ] && { timeout 30 tail --pid="$keeper_pid" -f /dev/null || kill "$keeper_pid"; } 2>/dev/null
  [ -f "$data/log/service.log" ] && cp "$data/log/service.log" "$logs/service.log"
  [ -f "$accounts" ] && cp "$accounts" "$logs/user.state"
  rm -rf "$data" "$fakes"
  rmdir "$prefix/drive_c/users/Public/Brevane" 2>/dev/null
  if [ "$rc" -ne 0 ] && [ -f "$logs/service.log" ]; then
    printf '\n== service.log (last 40 lines)\n'
    tail -n 40 "$logs/service.log"
  fi
  if [ "$rc" -eq 0 ] && [ -z "${STORY_KEEP:-}" ]; then rm -rf "$work"; else echo "logs: $logs"; fi
}
trap cleanup EXIT

# Every Wine program's output goes to a file (wine_service.sh's win): the
# service inherits the output of whoever started services.exe.
wineserver -p60 >/dev/null 2>&1 || true
# Wine counts a service as one of its own background programs and ends them
# all, the agent too, once no other program of the prefix has run for the
# server's persistence time (measured: a service under `wineserver -p5` was
# gone after 20 s without a program; the next program's services.exe started
# it afresh). The story waits minutes without one, so a program that waits
# on its input (a pipe this script holds open) keeps the server for its length.
mkfifo "$work/keeper.in"
env -u PROGRAMDATA "$wine_run" "$prefix" cmd /c "set /p _=" <"$work/keeper.in" \
  >"$work/keeper.out" 2>&1 &
keeper_pid=$!
exec 9>"$work/keeper.in"
data_has() { [ "$(cat "$data/$1" 2>/dev/null)" = "$2" ]; }
log_has() { grep -qF -- "$1" "$data/log/service.log" 2>/dev/null; }
# Whole answer first: grep -q leaving early would break the pipe under pipefail.
received_has() { local body; body="$(admin GET "/v1/devices/$uuid")" && [[ "$body" == *"$1"* ]]; }
device_connected() { [ "$(admin GET "/v1/devices/$uuid" | json_get connected)" = "true" ]; }
# signin-client.exe over the named pipe, the text of standard input passed on.
pipe_client() { env -u PROGRAMDATA "$wine_run" "$prefix" "$signin" "$@" 2>&1 | tr -d '\r'; }
agent_says() { pipe_client "$1" | grep -q "ready: $2"; }
# The local account as the account fake holds it: "user NAME rid=… flags=… full=… groups=…".
account() { grep "^user $1 " "$accounts" 2>/dev/null; }
account_has() { account "$1" | grep -q -- "$2"; }
account_disabled() {  # UF_ACCOUNTDISABLE in the flags
  local flags
  flags=$(account "$1" | sed -n 's/.* flags=\(0x[0-9a-f]*\) .*/\1/p')
  [ -n "$flags" ] && (( flags & 0x2 ))
}
# A sign-in as the credential provider makes it: authenticate, then report it.
signin() {  # <user> <password>
  local out rc=0
  out=$(printf '%s\n' "$2" | pipe_client auth "$1") || rc=$?
  printf '%s\n' "$out" >>"$logs/signin.log"
  grep -q "^auth: success" <<<"$out" || rc=1
  if [ "$rc" -eq 0 ]; then
    pipe_client add-activity 0 "$(date +%s%3N)" "$1" user_login_succeeded "$1" DZTESTPC \
      >>"$logs/signin.log"
  fi
  return "$rc"
}

# ---------------------------------------------------------------------------
step "The directory: directory-emulator natively on loopback, its CA a root of the Wine machine"
"$emulator" --state "$work/emulator" --listen 127.0.0.1:0 --admin 127.0.0.1:0 \
  >"$logs/emulator.out" 2>"$logs/emulator.err" &
emulator_pid=$!
wait_for 30 "ready line from the emulator" grep -q "directory-emulator ready" "$logs/emulator.out"
ready="$(grep "directory-emulator ready" "$logs/emulator.out")"
[[ $ready =~ listen\ 127\.0\.0\.1:([0-9]+)\ admin\ 127\.0\.0\.1:([0-9]+) ]] ||
  fail "unreadable ready line: $ready"
domain="localhost:${BASH_REMATCH[1]}"
admin_url="http://127.0.0.1:${BASH_REMATCH[2]}"
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
ca="$work/emulator/ca.pem"
win "$root_store" add "$(winepath -w "$ca" 2>/dev/null)" >"$logs/root-store.log" || fail "adding the CA to ROOT"
win "$root_store" has "$(winepath -w "$ca" 2>/dev/null)" >/dev/null || fail "the CA is not in ROOT after adding it"
ok "directory at wss://$domain, admin at $admin_url; its CA is in the local machine's ROOT store"

# ---------------------------------------------------------------------------
step "A device: local accounts (the account fake), provisioned and enrolled by the test ctl"
if [ "$(sc_state)" != absent ]; then
  win sc stop dedeza-zivodez >/dev/null 2>&1 || true
  win sc delete dedeza-zivodez >/dev/null 2>&1 || true
fi
rm -rf "$data" "$fakes"
mkdir -p "$fakes"
# Wine reports no disk extent for the system volume: the fake gives one disk.
cat >"$fakes/device_uuid.json" <<'JSON'
{"system_disk_extents": [0],
 "disk_drives": [{"DeviceID": "\\\\.\\PHYSICALDRIVE0", "SerialNumber": "WINE-STORY-DISK-1"}]}
JSON
# No fake gives the service account "duzezaverorur" a SID: no installation
# creates it, so the verifier database must open without it (the agent warns).
# Wine keeps no folder access list: the folder fake starts the data folder
# with the list ctl provision sets (SYSTEM and Administrators, protected),
# under the name the service's environment gives it and under this one.
data_win="$(winepath -w "$data" 2>/dev/null | tr -d '\r' | sed 's/\\/\\\\/g')"
printf '{"private_folders": ["%s", "%s"]}\n' "$data_win" \
  'C:\\ProgramData\\Brevane\\DizaVezereraDered' >"$fakes/folder.json"
cat >"$fakes/user.json" <<'JSON'
{"computer_name": "DZTESTPC",
 "users": [
   {"name": "Administrator", "rid": 500, "groups": ["Administrators"]},
   {"name": "Guest", "rid": 501, "disabled": true},
   {"name": "asmith", "rid": 1001, "full_name": "", "groups": ["Users"]},
   {"name": "bjones", "rid": 1002, "full_name": "", "groups": ["Users"]}]}
JSON
as_service "$ctl" provision --tenant story --domain "$domain" --enrol "$admin_url" \
  >"$logs/provision.log" 2>&1 || fail "ctl provision --enrol (logs/provision.log)"
uuid="$(json_get bios_uuid <"$data/device_signature")"
ok "local accounts: Administrator, Guest, asmith, bjones"
ok "device $uuid enrolled, status '$(cat "$data/device_status")'"

# ---------------------------------------------------------------------------
step "The test agent as a service: installed, started, approved, given its master key"
win "$ctl" install --binary "$(winepath -w "$agent" 2>/dev/null)" >"$logs/install.log" ||
  fail "ctl install (logs/install.log)"
[ "$(sc_state)" = STOPPED ] || fail "the service is not registered"
win sc start dedeza-zivodez >/dev/null || true
wait_state RUNNING >/dev/null || fail "the service did not start"
# A fresh installation asks for one restart (the machine's reboot) first.
wait_for 60 "reboot_needed after the first start" data_has device_status reboot_needed
win sc stop dedeza-zivodez >/dev/null || true
wait_state STOPPED >/dev/null || fail "the service did not stop"
ok "first start after installation: status reboot_needed; service restarted as after a reboot"
admin PUT "/v1/devices/$uuid/status" '{"status": "updated"}' >/dev/null || fail "approval"
win sc start dedeza-zivodez >/dev/null || true
wait_state RUNNING >/dev/null || fail "the service did not start again"
wait_for 90 "connection from the agent" device_connected
ok "the service connected with its signed handshake"
wait_for 90 "approved device status" data_has device_status approved
ok "device status: approved"
wait_for 60 "master key (check_master_key over the pipe)" agent_says check-master-key true
ok "master key held"
wait_for 60 "verifier database" log_has "Verifier db ready"
log_has "account 'duzezaverorur' does not exist on this system" ||
  fail "no warning that the service account is absent"
ok "verifier database open without the service account (warned)"

# ---------------------------------------------------------------------------
step "Directory users follow onto the local accounts"
directory_creates_asmith
directory_tells_asmith
wait_for 60 "asmith's full name from the directory" account_has asmith "full=Alice Smith "
ok "local asmith now has the directory's full name: $(account asmith)"
directory_renames_asmith_and_disables_bjones
wait_for 60 "the rename of asmith to alice.smith" account_has alice.smith "rid=1001 "
wait_for 60 "alice.smith among the Administrators" account_has alice.smith "groups=.*Administrators"
ok "renamed, RID kept, made an administrator: $(account alice.smith)"
wait_for 60 "bjones disabled" account_disabled bjones
ok "disabled as the directory says: $(account bjones)"
account_has Administrator "rid=500 " && ! account_disabled Administrator ||
  fail "the built-in Administrator was changed: $(account Administrator)"
ok "the built-in Administrator is untouched"

# ---------------------------------------------------------------------------
step "Sign-ins over the named pipe: online, then offline with the directory silent"
signin alice.smith "correct horse 1" || fail "online sign-in of alice.smith (logs/signin.log)"
ok "alice.smith signed in online (SRP-6a on \\\\.\\pipe\\dedeza-zivodez)"
if signin alice.smith "wrong password"; then fail "a wrong password was accepted"; fi
ok "a wrong password is refused"
key="$(printf 'correct horse 1\n' | pipe_client get-random-key alice.smith)"
printf '%s\n' "$key" >>"$logs/signin.log"
grep -q "^get_random_key: success" <<<"$key" && grep -qE "^key: [1-9][0-9]* bytes" <<<"$key" ||
  fail "get_random_key for alice.smith (logs/signin.log)"
ok "get_random_key: the user's key arrived ($(grep '^key:' <<<"$key"))"
admin PUT /v1/behaviour '{"refuse": "close"}' >/dev/null || fail "silencing the directory"
admin POST "/v1/devices/$uuid/disconnect" >/dev/null || true
wait_for 90 "the agent noticing the silent directory" agent_says check-websocket-connected false
ok "the directory is silent; the agent is offline"
signin alice.smith "correct horse 1" || fail "offline sign-in of alice.smith (logs/signin.log)"
ok "alice.smith signed in offline against the verifier database"
admin PUT /v1/behaviour '{"refuse": "none"}' >/dev/null || fail "waking the directory"
wait_for 120 "the agent reconnecting" agent_says check-websocket-connected true
ok "the directory answers again; the agent reconnected"

# ---------------------------------------------------------------------------
step "Activities at the directory"
wait_for 120 "the rename activity at the directory" received_has "has been renamed to alice.smith"
wait_for 120 "the disable activity at the directory" received_has "bjones has been disabled"
# Sign-ins (add_activity) go out with the uploader's next batch, up to a minute later.
wait_for 150 "the sign-in activity at the directory" received_has "alice.smith has signed in to"
ok "account changes and sign-ins (add_activity over the pipe) reached the directory"

# ---------------------------------------------------------------------------
step "Stop and removal"
win sc stop dedeza-zivodez >/dev/null || true
wait_state STOPPED >/dev/null || fail "the service did not stop"
log_has "====== Stop service:" || fail "no stop line in service.log"
! log_has "stopping service timeout" || fail "the stop timed out"
ok "service stopped"
errors="$(grep -E '^time="[^"]*" level=(error|fatal|panic) ' "$data/log/service.log" || true)"
[ -z "$errors" ] || { printf '%s\n' "$errors" | sed 's/^/    | /'; fail "the agent logged errors (above)"; }
ok "no error in the agent's log"
win "$ctl" uninstall >"$logs/uninstall.log" || fail "ctl uninstall (logs/uninstall.log)"
[ "$(sc_state)" = absent ] || fail "the service is still registered"
win "$root_store" remove "$(winepath -w "$ca" 2>/dev/null)" >/dev/null || fail "removing the CA from ROOT"
if win "$root_store" has "$(winepath -w "$ca" 2>/dev/null)" >/dev/null; then fail "the CA is still a root"; fi
ca=
ok "service removed; the emulator's CA is no longer a root"
printf '\nWINDOWS STORY PASSED\n'
