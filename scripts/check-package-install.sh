#!/usr/bin/env bash
# Installs the Debian package into a fresh, stock Debian 12 root the way a new
# operator would, and removes it again:
#   1. debootstrap a minimal bookworm root (main archive only);
#   2. `apt install ./dedeza-zivodez_....deb` there: on a stock system this must
#      fail on SQLCipher 4.6, which only bookworm-backports has (the check
#      shows apt's own words);
#   3. add bookworm-backports as the README says, install libsqlcipher1 from
#      it, then the package;
#   4. `dedeza-zivodez-ctl --version`, `dedeza-zivodez-ctl status` (exit 3: not
#      provisioned);
#   5. `apt purge`: nothing of the package is left.
#
# usage: scripts/check-package-install.sh [PATH/TO/dedeza-zivodez_VERSION_amd64.deb]
#        (default: build/default/package/dedeza-zivodez_*_amd64.deb)
#
# Not part of CI: it downloads a base system (about 100 MB) from Debian's
# mirror. Needs root and debootstrap (scripts/install-deps.sh installs it).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
deb="${1:-$(ls "$here"/build/default/package/dedeza-zivodez_*_amd64.deb 2>/dev/null | tail -n 1)}"
mirror="${DZ_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf '\n== %s\n' "$*"; }

[ "$(id -u)" -eq 0 ] || fail "run as root (debootstrap and chroot need it)"
[ -f "$deb" ] || fail "no package: build it with (cd build/default && cpack -G DEB), or name it"
command -v debootstrap >/dev/null || fail "debootstrap is missing: scripts/install-deps.sh"

root="$(mktemp -d /var/tmp/dz-bookworm.XXXXXX)"
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

step "debootstrap bookworm (minbase) from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 20 "$root.debootstrap.log" >&2; fail "debootstrap"; }
rm -f "$root.debootstrap.log"
mount -t proc proc "$root/proc"
name="$(basename "$deb")"
cp "$deb" "$root/tmp/$name"
dpkg-deb --field "$deb" Package Version Depends

step "apt install ./$name on the stock system (expected to fail: SQLCipher 4.6 is in backports only)"
set +e
in_root apt-get install -y -q "/tmp/$name" >"$root/tmp/stock.out" 2>&1
rc=$?
set -e
grep -E "Depends:|not installable|E:" "$root/tmp/stock.out" || true
echo "exit status: $rc"
[ "$rc" -ne 0 ] || fail "installed on a stock system without backports: the Depends no longer ask for 4.6"

step "add bookworm-backports, libsqlcipher1 from it, then the package"
echo "deb $mirror bookworm-backports main" >"$root/etc/apt/sources.list.d/bookworm-backports.list"
in_root apt-get update -q >/dev/null
in_root apt-get install -y -q -t bookworm-backports libsqlcipher1 | tail -n 2
in_root apt-get install -y -q "/tmp/$name" | tail -n 3
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' dedeza-zivodez libsqlcipher1

step "dedeza-zivodez-ctl --version"
in_root dedeza-zivodez-ctl --version
step "dedeza-zivodez-ctl status (not provisioned: exit 3)"
set +e
in_root dedeza-zivodez-ctl status >"$root/tmp/status.out" 2>&1
rc=$?
set -e
head -n 4 "$root/tmp/status.out"
echo "exit status: $rc"
[ "$rc" -eq 3 ] || fail "status of an unprovisioned machine exited $rc, not 3"

step "apt purge dedeza-zivodez"
in_root apt-get purge -y -q dedeza-zivodez | tail -n 3
if in_root dpkg-query -W dedeza-zivodez >/dev/null 2>&1 &&
   in_root dpkg-query -W -f='${Status}' dedeza-zivodez | grep -q installed; then
  fail "still installed after purge"
fi
for path in usr/sbin/dedeza-zivodez usr/bin/dedeza-zivodez-ctl lib/systemd/system/dedeza-zivodez.service \
            var/lib/Brevane/DizaVezereraDered; do
  [ ! -e "$root/$path" ] || fail "$path is left after purge"
done
echo
echo "check-package-install: OK"
