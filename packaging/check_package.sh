#!/usr/bin/env bash
# Builds the Debian package from a build folder's binaries and checks what it
# installs and what its maintainer scripts do. The scripts run against a
# scratch root (DPKG_ROOT) with deb-systemd-helper, deb-systemd-invoke and
# systemctl replaced by recorders, so the machine's own units are untouched.
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
deb="$(ls "$scratch"/out/dedeza-zivodez_*_amd64.deb)"
[ -f "$deb" ] || fail "no dedeza-zivodez_<version>_amd64.deb"

contents="$(dpkg-deb --contents "$deb")"
for path in ./usr/sbin/dedeza-zivodez ./usr/bin/dedeza-zivodez-ctl ./usr/bin/signin-client \
            ./usr/lib/x86_64-linux-gnu/security/pam_dedeza_zivodez.so \
            ./lib/systemd/system/dedeza-zivodez.service \
            ./usr/share/doc/dedeza-zivodez/copyright ./usr/share/doc/dedeza-zivodez/changelog.gz \
            ./usr/share/doc/dedeza-zivodez/directory-emulator.md \
            ./usr/share/man/man8/dedeza-zivodez.8.gz ./usr/share/man/man1/dedeza-zivodez-ctl.1.gz \
            ./usr/share/man/man1/signin-client.1.gz; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"
done
grep -E " ./usr/sbin/dedeza-zivodez\$" <<<"$contents" | grep -q '^-rwxr-xr-x root/root' ||
  fail "the agent is not root-owned 0755"
if grep -qE ' \./(usr/local|home|tmp|var/lib/Brevane)' <<<"$contents"; then
  fail "package installs outside its places"
fi

info="$(dpkg-deb --info "$deb")"
for field in "Package: dedeza-zivodez" "Architecture: amd64" "Depends:" "Section: admin"; do
  grep -q "$field" <<<"$info" || fail "control lacks '$field'"
done
grep -q "libsqlcipher" <<<"$info" || fail "Depends lacks the SQLCipher library"
grep -q "debsig-verify" <<<"$info" || fail "Depends lacks debsig-verify (the upgrade signature check)"
# Built without a signing key: left unsigned.
if ar t "$deb" | grep -q '^_gpg'; then fail "signed although no signing key was given"; fi

dpkg-deb --control "$deb" "$scratch/control"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "no executable $script"
done

# Recorders for the systemd helpers.
mkdir -p "$scratch/bin" "$scratch/root/var/lib/Brevane/DizaVezereraDered/log"
for tool in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$scratch" >"$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done
run() { PATH="$scratch/bin:$PATH" DPKG_ROOT="$scratch/root" sh "$scratch/control/$1" "${@:2}"; }

: >"$scratch/calls"
run postinst configure
grep -q "deb-systemd-helper enable dedeza-zivodez.service" "$scratch/calls" ||
  fail "postinst does not enable the unit"
if grep -qE "(start|restart) " "$scratch/calls"; then fail "postinst starts the agent"; fi

: >"$scratch/calls"
run postrm remove
[ -d "$scratch/root/var/lib/Brevane/DizaVezereraDered" ] || fail "remove deleted the data folder"

: >"$scratch/calls"
said="$(run postrm purge)"
grep -q "removes the data folder $scratch/root/var/lib/Brevane/DizaVezereraDered" <<<"$said" ||
  fail "purge did not say it removes the data folder: '$said'"
[ ! -e "$scratch/root/var/lib/Brevane" ] || fail "purge left the data folder"
grep -q "deb-systemd-helper purge dedeza-zivodez.service" "$scratch/calls" ||
  fail "purge does not forget the unit"
echo "package ok: $(basename "$deb")"
