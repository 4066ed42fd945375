#!/usr/bin/env bash
# The agent's whole job on this machine, told step by step: a directory
# (directory-emulator) on loopback, a device provisioned and enrolled in a
# scratch data folder with a scratch system root holding a few local
# accounts, the agent approved and given its master key, directory users
# mirrored onto the local accounts, sign-ins online and offline, the
# activities at the directory and the operator's status view. Every step is
# the real binaries over real sockets; everything lives in one scratch folder
# and everything started is stopped at the end. Exits non-zero at the first
# failed step, saying which and where the logs are.
#
#   scripts/demo.sh                  # DEMO_KEEP=1 keeps the scratch folder
#   scripts/demo.sh --windows        # the same story on the Windows build
#
# --windows tells it on the Windows build under Wine: the directory emulator
# natively on loopback, the test build of the agent (the product's code with
# fakes of the calls Wine lacks) as a service of Wine's service control
# manager, signin-client.exe over the named pipe
# (tests/service/windows_story_wine.sh, also the test WindowsStory_wine).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--windows" ]; then
  echo "Set-up: packages, the Windows libraries and the builds (logs in build/demo-windows-*.log)"
  mkdir -p build
  { bash scripts/install-deps.sh && bash scripts/build-windows-deps.sh; } \
    >build/demo-windows-setup.log 2>&1 || { echo "set-up failed: build/demo-windows-setup.log"; exit 1; }
  { [ -f build/default/build.ninja ] || cmake --preset default; } >build/demo-windows-build.log 2>&1
  { cmake --build --preset default --target directory-emulator &&
    cmake --preset windows &&
    cmake --build --preset windows --target dedeza-zivodez-wine-test dedeza-zivodez-ctl-wine-test \
      signin-client dz-test-root-store; } >>build/demo-windows-build.log 2>&1 ||
    { echo "the build failed: build/demo-windows-build.log"; exit 1; }
  win=build/windows
  STORY_KEEP=${DEMO_KEEP:-} tests/service/windows_story_wine.sh cmake/wine-run.sh "$PWD/$win/wineprefix" \
    build/default/tools/directory_emulator/directory-emulator \
    "$win/tests/support/fakes/dedeza-zivodez-ctl-wine-test.exe" \
    "$win/tests/support/fakes/dedeza-zivodez-wine-test.exe" \
    "$win/tools/signin_client/signin-client.exe" "$win/tests/service/dz-test-root-store.exe"
  printf '\nDEMO PASSED (the Windows build under Wine)\n'
  exit 0
fi

scratch="$(mktemp -d /tmp/dedeza-zivodez-demo.XXXXXX)"
logs="$scratch/logs"
mkdir -p "$logs"
bin="$PWD/build/default"
pids=()
story=DEMO
# step, ok, fail and wait_for; admin and json_get for the emulator's admin
# interface.
source tests/support/story_steps.sh
source tests/support/emulator_admin.sh

cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$rc" -eq 0 ] && [ -z "${DEMO_KEEP:-}" ]; then
    cp -r "$logs" "$scratch.logs" && rm -rf "$scratch" && logs="$scratch.logs"
  fi
  printf '\nlogs: %s\n' "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

data_has() { [ "$(cat "$data/$1" 2>/dev/null)" = "$2" ]; }
log_has() { grep -qF -- "$1" "$data/log/service.log"; }
passwd_has() { grep -q "$1" "$sysroot/etc/passwd"; }
# A sign-in as the PAM module makes it: authenticate, then report the attempt.
signin() {
  local rc=0 level=0 event=user_login_succeeded
  printf '%s\n' "$2" | "$bin/tools/signin_client/signin-client" auth "$1" || rc=$?
  [ "$rc" -eq 0 ] || { level=1; event=user_login_failed; }
  "$bin/tools/signin_client/signin-client" add-activity "$level" "$(date +%s%3N)" "$1" "$event" \
    "$1" "$(hostname)" || true
  return "$rc"
}
# Whole answer first: grep -q leaving early would break the pipe under pipefail.
received_has() { local body; body="$(admin GET "/v1/devices/$uuid")" && [[ "$body" == *"$1"* ]]; }
ctl() { "$bin/tools/ctl/dedeza-zivodez-ctl" "$@"; }
device_connected() { [ "$(admin GET "/v1/devices/$uuid" | json_get connected)" = "true" ]; }
# agent_says check-master-key|check-websocket-connected true|false
agent_says() { "$bin/tools/signin_client/signin-client" "$1" | grep -q "ready: $2"; }

# The error lines the story provokes on purpose, as extended regular
# expressions matched against the whole line. Any other line the agent logs
# at error level or worse fails the demo: a newcomer's first run must show a
# healthy agent.
expected_errors=(
  # The self-upgrade step offers an unsigned package first: it must be refused.
  "level=error msg=\"(getFile failed|Failed to update), package '[^']*' refused: the package carries no origin signature\""
)
# The agent's error lines that no expected pattern covers.
unexpected_errors() {
  local line pattern known
  cat "$logs/service.log" "$logs/agent.out" 2>/dev/null |
    { grep -E '^time="[^"]*" level=(error|fatal|panic) ' || true; } |
    while IFS= read -r line; do
      known=
      for pattern in "${expected_errors[@]}"; do
        if [[ $line =~ $pattern ]]; then known=1; break; fi
      done
      [ -n "$known" ] || printf '%s\n' "$line"
    done
}

# ---------------------------------------------------------------------------
step "Set-up: packages and the first build (logs/build.log)"
bash scripts/install-deps.sh >"$logs/install-deps.log" 2>&1 || fail "scripts/install-deps.sh"
cmake --preset default >"$logs/configure.log" 2>&1 || fail "cmake --preset default"
set +o pipefail
cmake --build --preset default --target dedeza-zivodez dedeza-zivodez-ctl signin-client \
    directory-emulator 2>&1 | tee "$logs/build.log" |
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      printf '\r    building %s/%s ' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    fi
  done
set -o pipefail
echo
grep -q "FAILED:" "$logs/build.log" && fail "the build (logs/build.log)"
ok "binaries in $bin"

export PROGRAMDATA="$scratch/programdata"
export DZ_SYSTEM_ROOT="$scratch/system"
export DZ_SOCKET_PATH="$scratch/agent.sock"
export no_proxy="127.0.0.1,localhost${no_proxy:+,$no_proxy}"
data="$PROGRAMDATA/Brevane/DizaVezereraDered"
sysroot="$DZ_SYSTEM_ROOT"
# The publisher of upgrades: a throw-away OpenPGP key, trusted through its debsig
# policy and keyring in the scratch system root; a stand-in records what the
# installer would install.
export GNUPGHOME="$scratch/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-gen-key \
  'Demo Publisher <publisher@demo.example>' ed25519 sign never 2>"$logs/gpg.log" || fail "gpg key"
# gpg checks its trust database on the first listing and says so on standard error.
DZ_PUBLISHER_KEY="$(gpg --batch --with-colons --list-keys 2>>"$logs/gpg.log" | awk -F: '/^pub/ {print $5; exit}')"
export DZ_PUBLISHER_KEY DZ_INSTALLER_COMMAND="$scratch/installer"
mkdir -p "$sysroot/etc/debsig/policies/$DZ_PUBLISHER_KEY" "$sysroot/usr/share/debsig/keyrings/$DZ_PUBLISHER_KEY"
sed "s/@DZ_PUBLISHER_KEY@/$DZ_PUBLISHER_KEY/g" packaging/debian/debsig.pol.in \
  >"$sysroot/etc/debsig/policies/$DZ_PUBLISHER_KEY/dedeza-zivodez.pol"
gpg --batch --export "$DZ_PUBLISHER_KEY" >"$sysroot/usr/share/debsig/keyrings/$DZ_PUBLISHER_KEY/dedeza-zivodez.gpg"
printf '#!/bin/sh\necho "$@" >>"%s"\n' "$scratch/installed" >"$DZ_INSTALLER_COMMAND"
chmod 700 "$DZ_INSTALLER_COMMAND"

# ---------------------------------------------------------------------------
step "The directory: directory-emulator on loopback with its test CA"
"$bin/tools/directory_emulator/directory-emulator" --state "$scratch/emulator" \
  --listen 127.0.0.1:0 --admin 127.0.0.1:0 >"$logs/emulator.out" 2>"$logs/emulator.err" &
pids+=($!)
wait_for 30 "ready line from the emulator" grep -q "directory-emulator ready" "$logs/emulator.out"
ready="$(grep "directory-emulator ready" "$logs/emulator.out")"
[[ $ready =~ listen\ 127\.0\.0\.1:([0-9]+)\ admin\ 127\.0\.0\.1:([0-9]+) ]] ||
  fail "unreadable ready line: $ready"
domain="localhost:${BASH_REMATCH[1]}"
admin_url="http://127.0.0.1:${BASH_REMATCH[2]}"
export SSL_CERT_FILE="$scratch/emulator/ca.pem"
ok "directory at wss://$domain, admin at $admin_url, CA $SSL_CERT_FILE"

# ---------------------------------------------------------------------------
step "A device: a scratch system root with local accounts, provisioned and enrolled"
mkdir -p "$sysroot/etc"
cat >"$sysroot/etc/passwd" <<'T'
root:x:0:0:root:/root:/bin/bash
asmith:x:1001:1001:A Smith:/home/asmith:/bin/bash
bjones:x:1002:1002:B Jones:/home/bjones:/bin/bash
T
cat >"$sysroot/etc/shadow" <<'T'
root:*:20000:0:99999:7:::
asmith:!:20000:0:99999:7:::
bjones:!:20000:0:99999:7:::
T
cat >"$sysroot/etc/group" <<'T'
root:x:0:
sudo:x:27:
users:x:100:
asmith:x:1001:
bjones:x:1002:
T
sed 's/:x:\([0-9]*\):/:!::/' "$sysroot/etc/group" >"$sysroot/etc/gshadow"
printf 'UID_MIN 1000\nUID_MAX 60000\nGID_MIN 1000\nGID_MAX 60000\n' >"$sysroot/etc/login.defs"
chmod 600 "$sysroot/etc/shadow" "$sysroot/etc/gshadow"
# The hardware the fingerprint reads: a virtual machine with one disk.
echo 0f1e2d3c4b5a69788796a5b4c3d2e1f0 >"$sysroot/etc/machine-id"
vda="sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda"
mkdir -p "$sysroot/$vda" "$sysroot/sys/dev/block" "$sysroot/sys/class/block" "$sysroot/dev" \
  "$sysroot/proc/self"
echo 254:0 >"$sysroot/$vda/dev"
echo DEMO-DISK-1 >"$sysroot/$vda/serial"
ln -s "../../devices/pci0000:00/0000:00:02.0/virtio1/block/vda" "$sysroot/sys/dev/block/254:0"
ln -s "../../devices/pci0000:00/0000:00:02.0/virtio1/block/vda" "$sysroot/sys/class/block/vda"
: >"$sysroot/dev/vda"
printf '27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n' >"$sysroot/proc/self/mountinfo"
# The facts the agent reports to the directory (processor, memory, boot time,
# operating system) are this machine's own, mirrored into the scratch root:
# the root stands for one whole machine, so the agent reads every fact of it
# from one place.
mirror_facts() {
  local cpu=/sys/devices/system/cpu file dir
  for file in /proc/cpuinfo /proc/meminfo /proc/stat "$cpu/online"; do
    mkdir -p "$sysroot$(dirname "$file")" && cat "$file" >"$sysroot$file" || return 1
  done
  for dir in "$cpu"/cpu[0-9]*/topology; do
    mkdir -p "$sysroot$dir"
    for file in core_cpus_list thread_siblings_list; do
      if [ -r "$dir/$file" ]; then cat "$dir/$file" >"$sysroot$dir/$file"; fi
    done
  done
  mkdir -p "$sysroot/usr/lib"
  cat /etc/os-release 2>/dev/null >"$sysroot/usr/lib/os-release" ||
    cat /usr/lib/os-release >"$sysroot/usr/lib/os-release"
}
mirror_facts || fail "mirroring /proc, /sys and os-release into $sysroot"
ok "local accounts: $(cut -d: -f1 "$sysroot/etc/passwd" | tr '\n' ' ')"
ctl provision --tenant demo --domain "$domain" --enrol "$admin_url" >"$logs/provision.log" 2>&1 ||
  fail "ctl provision --enrol (logs/provision.log)"
uuid="$(json_get bios_uuid <"$data/device_signature")"
ok "device $uuid enrolled, status '$(cat "$data/device_status")' in $data"

# ---------------------------------------------------------------------------
step "The agent starts; the directory approves the device; the master key arrives"
start_agent() {
  "$bin/main/dedeza-zivodez" >>"$logs/agent.out" 2>&1 &
  agent=$!
  pids+=("$agent")
}
# A fresh installation asks for one restart (the machine's reboot) first.
start_agent
wait_for 60 "reboot_needed after the first start" data_has device_status reboot_needed
kill -TERM "$agent"
wait "$agent" || fail "the agent's exit status on SIGTERM"
ok "first start after installation: status reboot_needed; agent restarted as after a reboot"
admin PUT "/v1/devices/$uuid/status" '{"status": "updated"}' >/dev/null || fail "approval"
ok "device approved in the directory"
start_agent
wait_for 60 "connection from the agent" device_connected
ok "agent (pid $agent) connected with its signed handshake"
wait_for 90 "approved device status" data_has device_status approved
ok "device status: approved"
wait_for 60 "master key (check_master_key)" agent_says check-master-key true
ok "master key held"
wait_for 60 "verifier database" log_has "Verifier db ready"
ok "verifier database open"

# ---------------------------------------------------------------------------
step "Directory users mirror onto local accounts"
directory_creates_asmith
admin PUT /v1/users/carol '{"user_id": "u-2002", "password": "carol pass 2"}' >/dev/null ||
  fail "directory user carol"
ok "directory users: asmith (matches a local account), carol (no local account)"
# The directory tells the device about the new user; the agent asks for it.
directory_tells_asmith
wait_for 60 "asmith's full name from the directory" passwd_has '^asmith:.*:Alice Smith:'
ok "local asmith now has the directory's full name 'Alice Smith'"
# The directory renames the user and disables the other local account's twin.
directory_renames_asmith_and_disables_bjones
wait_for 60 "the rename of asmith to alice.smith" passwd_has '^alice\.smith:x:1001:'
ok "local account renamed: asmith -> alice.smith (uid 1001 kept)"
wait_for 60 "alice.smith in the admin group" grep -q '^sudo:.*alice\.smith' "$sysroot/etc/group"
ok "alice.smith joined the admin group 'sudo'"
wait_for 60 "bjones disabled" grep -q '^bjones:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:1:' \
  "$sysroot/etc/shadow"
ok "local bjones disabled (account expired), as the directory says"

# ---------------------------------------------------------------------------
step "Sign-ins: online, then with the directory silent, offline"
signin alice.smith "correct horse 1" >"$logs/signin-online.log" 2>&1 ||
  fail "online sign-in of alice.smith (logs/signin-online.log)"
ok "alice.smith signed in online (SRP-6a on $DZ_SOCKET_PATH)"
if signin alice.smith "wrong password" >"$logs/signin-wrong.log" 2>&1; then
  fail "a wrong password was accepted"
fi
ok "a wrong password is refused"
admin PUT /v1/behaviour '{"refuse": "close"}' >/dev/null || fail "silencing the directory"
admin POST "/v1/devices/$uuid/disconnect" >/dev/null || true
wait_for 60 "the agent noticing the silent directory" \
  agent_says check-websocket-connected false
ok "the directory is silent; the agent is offline"
signin alice.smith "correct horse 1" >"$logs/signin-offline.log" 2>&1 ||
  fail "offline sign-in of alice.smith (logs/signin-offline.log)"
ok "alice.smith signed in offline against the verifier database"
admin PUT /v1/behaviour '{"refuse": "none"}' >/dev/null || fail "waking the directory"
wait_for 120 "the agent reconnecting" agent_says check-websocket-connected true
ok "the directory answers again; the agent reconnected"

# ---------------------------------------------------------------------------
step "Activities at the directory and the operator's status view"
wait_for 120 "the installation activity at the directory" received_has "has been upgraded to"
wait_for 120 "the rename activity at the directory" received_has "has been renamed to alice.smith"
wait_for 120 "the disable activity at the directory" received_has "bjones has been disabled"
# Sign-ins go out with the uploader's next batch, up to a minute later.
wait_for 150 "the sign-in activity at the directory" received_has "alice.smith has signed in to"
admin GET "/v1/devices/$uuid" | python3 -c '
import json, sys
for r in json.load(sys.stdin)["received"]:
    if r.get("channel") == "log":
        for a in r.get("data") or []:
            print("    activity:", a.get("event"))' >"$scratch/activities.txt"
tail -n 10 "$scratch/activities.txt"
ok "activities arrived (installation, account changes, sign-ins)"
# Exit 1 (degraded) is shown, not fatal: the story provoked errors on purpose.
ctl status --user alice.smith >"$scratch/status.txt" || [ $? -eq 1 ] || fail "ctl status"
sed 's/^/    | /' "$scratch/status.txt"

# ---------------------------------------------------------------------------
step "Self-upgrade: only a package the publisher signed is installed"
mkdir -p "$scratch/pkg/DEBIAN"
printf 'Package: dedeza-zivodez\nVersion: 1.0.0-00221\nArchitecture: amd64\nMaintainer: Demo <publisher@demo.example>\nDescription: demo build\n' \
  >"$scratch/pkg/DEBIAN/control"
dpkg-deb --root-owner-group --build "$scratch/pkg" "$scratch/unsigned.deb" >/dev/null || fail "dpkg-deb"
cp "$scratch/unsigned.deb" "$scratch/signed.deb"
debsigs --sign=origin --default-key="$DZ_PUBLISHER_KEY" "$scratch/signed.deb" 2>>"$logs/gpg.log" ||
  fail "debsigs (logs/gpg.log)"
offer() {  # offer NAME: publish the package and offer it as build 00221
  python3 -c 'import sys, urllib.request as u
u.build_opener(u.ProxyHandler({})).open(u.Request(sys.argv[1], data=open(sys.argv[2], "rb").read(),
    method="PUT"), timeout=30)' "$admin_url/v1/files/$1" "$scratch/$1"
  admin POST "/v1/devices/$uuid/messages" "{\"channel\": \"deviceUpgrade\", \"data\": {\"major\": \"1\",
    \"minor\": \"0\", \"hotfix\": \"0\", \"build_number\": \"00221\",
    \"url\": \"https://$domain/files/$1\", \"checksum\": \"$(md5sum <"$scratch/$1" | cut -d' ' -f1)\"}}" >/dev/null
}
offer unsigned.deb
wait_for 60 "the unsigned package refused" grep -q "refused: the package carries no origin signature" \
  "$data/log/service.log"
[ ! -e "$scratch/installed" ] || fail "the installer ran for an unsigned package"
gpgconf --kill all  # the key's agent, started for the signing
ok "unsigned package refused, nothing installed"
offer signed.deb
wait_for 60 "the installer for the signed package" test -s "$scratch/installed"
ok "signed package verified (key $DZ_PUBLISHER_KEY) and handed to the installer: $(cat "$scratch/installed")"

# ---------------------------------------------------------------------------
step "Stop: everything started is stopped"
kill -TERM "$agent"
wait "$agent" || fail "the agent's exit status on SIGTERM"
ok "agent stopped"
for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()
for pid in $(pgrep -f "$scratch" || true); do fail "process $pid still runs"; done
ok "nothing left running; nothing outside $scratch changed"
cp "$data/log/service.log" "$logs/service.log" || fail "no agent log at $data/log/service.log"
unexpected="$(unexpected_errors)"
if [ -n "$unexpected" ]; then
  printf '%s\n' "$unexpected" | sed 's/^/    | /' >&2
  fail "the agent logged errors the story does not provoke (above; logs/service.log)"
fi
kinds="${#expected_errors[@]} kinds"
[ "${#expected_errors[@]}" -ne 1 ] || kinds="one kind"
ok "no error in the agent's log beyond the $kinds the story provokes on purpose"
printf '\nDEMO PASSED\n'
