#!/usr/bin/env bash
# The Windows Installer package under Wine: msiexec /i installs the three
# programs and registers the service "dedeza-zivodez" (name, display name,
# description, automatic start, LocalSystem) and starts it; a package of a
# later build installed over it replaces the product in one run, the
# service registered and running again; msiexec /x stops and removes the
# service and the programs.
#
#   check_msi.sh <wine-run.sh> <wine prefix> <package.msi> <folder of the programs it packs>
#
# Every Wine program's output goes to a file (services.exe and the services it
# starts inherit it; a pipe would never end). The wineserver is held for the
# length of the test.
set -euo pipefail
wine_run=$1 prefix=$2 msi=$3 bin_dir=$4
export WINEPREFIX=$prefix
work=$(mktemp -d)
install_dir="$prefix/drive_c/Program Files/Brevane/Vori Vuruduvu Agent"
wxs="$(cd "$(dirname "$0")" && pwd)/dedeza-zivodez.wxs"

# win, sc_state, wait_state
source "$(cd "$(dirname "$0")/../../tests/support" && pwd)/wine_service.sh"

# The products of this package's UpgradeCode that Windows Installer knows.
installed_versions() {
  win reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null |
    awk '/DisplayName.*Brevane Vori Vuruduvu Agent Service/{f=1} f&&/DisplayVersion/{print $3; f=0}'
}

cleanup() {
  for m in "$work"/*.msi "$msi"; do
    [ -f "$m" ] && win msiexec /x "$(winepath -w "$m" | tr -d '\r')" /qn >/dev/null 2>&1 || true
  done
  win sc stop dedeza-zivodez >/dev/null 2>&1 || true
  win sc delete dedeza-zivodez >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
wineserver -p60 >/dev/null 2>&1 || true


[ "$(sc_state)" = absent ] || { echo "a service dedeza-zivodez is registered already; removing it"; cleanup; mkdir -p "$work"; }
msi_win=$(winepath -w "$msi" | tr -d '\r')

echo "== msiexec /i $msi_win /qn"
out=$(win msiexec /i "$msi_win" /qn) && status=0 || status=$?
expect "msiexec /i exits 0 ($status): $out" [ "$status" -eq 0 ]
for exe in dedeza-zivodez.exe dedeza-zivodez-ctl.exe signin-client.exe; do
  expect "$exe installed as built" cmp -s "$install_dir/$exe" "$bin_dir/$exe"
done
reg=$(win reg query 'HKLM\System\CurrentControlSet\Services\dedeza-zivodez' || true)
echo "$reg"
for want in "DisplayName *REG_SZ *Brevane Vori Vuruduvu Agent Service" \
            "Description *REG_SZ *Brevane Vori Vuruduvu Agent Service" \
            "Start *REG_DWORD *0x2\$" "Type *REG_DWORD *0x10\$" "ObjectName *REG_SZ *LocalSystem" \
            "ImagePath *REG_(EXPAND_)?SZ *\"?C:\\\\Program Files\\\\Brevane\\\\Vori Vuruduvu Agent\\\\dedeza-zivodez.exe\"?\$"; do
  expect "registered with $want" grep -Eq "$want" <<<"$reg"
done
# An image path with spaces must be quoted: unquoted, the service manager
# tries C:\Program.exe first, and whoever may create that file runs as
# SYSTEM. The ServiceInstall table's documentation names only the
# component's key file (and the Arguments column) as what is registered,
# not whether it is quoted; Wine's msiexec writes exactly the bare path,
# which is let through as Wine's gap (this script runs under Wine only) and
# said so. Any other unquoted path fails.
image=$(sed -n 's/^ *ImagePath *REG_[A-Z_]* *//p' <<<"$reg" | tr -d '\r')
if [[ "$image" == \"*\" ]]; then
  expect "the image path is quoted: $image" true
elif [ "$image" = 'C:\Program Files\Brevane\Vori Vuruduvu Agent\dedeza-zivodez.exe' ]; then
  echo "WINE GAP: Wine's msiexec registered the image path unquoted;" \
    "a real Windows installation must show it quoted"
else
  expect "the image path is quoted (unquoted: $image)" false
fi
# The event source, as dedeza-zivodez-ctl.exe install registers it
# (tests/service/service_lifecycle.sh checks that one): the installed agent
# as the message file, errors, warnings and information.
events_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\dedeza-zivodez'
events=$(win reg query "$events_key" || true)
echo "$events"
expect "event source's message file is the installed agent" grep -Eq \
  "EventMessageFile *REG_EXPAND_SZ *C:\\\\Program Files\\\\Brevane\\\\Vori Vuruduvu Agent\\\\dedeza-zivodez.exe\$" \
  <<<"$events"
expect "event source supports errors, warnings, information" \
  grep -Eq "TypesSupported *REG_DWORD *0x7\$" <<<"$events"
expect "the service was started by the install" wait_state RUNNING
first=$(installed_versions)
echo "installed: $first"

echo "== a later build over it"
later="$work/later.msi"
# wixl takes a file's Source relative to where it runs.
(cd "$(dirname "$bin_dir")" &&
  wixl -a x64 -D Version="$(awk -F. '{print $1"."$2"."$3+1}' <<<"$first")" \
    -D BinDir="$(basename "$bin_dir")" -o "$later" "$wxs" &&
  "$(dirname "$wxs")/mark_expandable.sh" msibuild "$later") 2>"$work/wixl.log" ||
  { cat "$work/wixl.log"; exit 1; }
out=$(win msiexec /i "$(winepath -w "$later" | tr -d '\r')" /qn) && status=0 || status=$?
expect "msiexec /i of the later build exits 0 ($status): $out" [ "$status" -eq 0 ]
now=$(installed_versions)
echo "installed: $now"
expect "one product, the later build" [ "$now" = "$(awk -F. '{print $1"."$2"."$3+1}' <<<"$first")" ]
expect "the service is registered and running again" wait_state RUNNING

echo "== msiexec /x"
out=$(win msiexec /x "$(winepath -w "$later" | tr -d '\r')" /qn) && status=0 || status=$?
expect "msiexec /x exits 0 ($status): $out" [ "$status" -eq 0 ]
# Windows Installer deletes the service, and the service manager lets go of
# it once its process has ended, which may be a moment after msiexec returns.
echo "right after msiexec /x: $(sc_state)"
expect "the service is gone" wait_state absent
expect "the programs are gone" [ ! -e "$install_dir/dedeza-zivodez.exe" ]
expect "no product left" [ -z "$(installed_versions)" ]
expect "no event source left" \
  test -z "$(win reg query "$events_key" 2>/dev/null | grep -E 'EventMessageFile|TypesSupported')"
exit $failed
