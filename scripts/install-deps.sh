#!/usr/bin/env bash
# Installs every package the build, the tests and the demo need on Debian 12.
# Idempotent; run as root (or through sudo). Nothing else is ever installed by hand.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive

# SQLCipher 4.6 lives in bookworm-backports only. Add the suite when missing,
# but pin nothing to it: the rest of the system stays on bookworm.
backports_present() {
  grep -rqsE '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! backports_present; then
  cat >/etc/apt/sources.list.d/bookworm-backports.sources <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates lld
  libssl-dev openssl
  libboost1.81-dev
  debsig-verify debsigs gnupg
  nlohmann-json3-dev
  libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libacl1-dev acl
  libargon2-dev libsystemd-dev libpam0g-dev
  libnss-wrapper
  passwd login
  python3 ccache
  unicode-data
  scdoc lintian dpkg-dev fakeroot
  gdb e2fsprogs
  debootstrap
)
backports=(libsqlcipher-dev sqlcipher)

missing=()
for p in "${packages[@]}" "${backports[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

apt-get update -q
# Boost 1.81 conflicts with Debian's default libboost-dev (1.74): drop that first.
if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
  apt-get remove -y -q libboost-dev
fi
apt-get install -y -q --no-install-recommends "${packages[@]}"
# Only SQLCipher comes from backports; never the whole list (that would upgrade systemd, curl, ...).
apt-get install -y -q --no-install-recommends -t bookworm-backports "${backports[@]}"
echo "install-deps: done"
