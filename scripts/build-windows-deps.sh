#!/usr/bin/env bash
# Builds the third-party libraries of the Windows cross-build once, into a
# cache folder that later runs reuse:
#   OpenSSL 3   static (mingw64 no-shared no-tests), from Debian's source package
#   GoogleTest  with the cross compiler, from Debian's googletest sources
#   {fmt}, nlohmann/json  their headers only
# The folder is $DZ_WINDOWS_DEPS, by default ~/.cache/dedeza-zivodez/mingw-w64
# (cmake/mingw-w64-posix.cmake looks in the same place). Delete it to rebuild.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

prefix=${DZ_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/dedeza-zivodez/mingw-w64}
host=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# The cross compiler and Wine are needed by the Windows build alone, so the
# Linux build and CI do not pay for installing them.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev)
missing=()
for p in "${windows_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# apt-get source needs the source indexes; Debian's images ship without them.
enable_deb_src() {
  if grep -rqsE '^[^#]*(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return
  fi
  as_root tee /etc/apt/sources.list.d/debian-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  as_root apt-get update -q
}

build_openssl() {
  if [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/include/openssl/opensslv.h" ]; then
    echo "windows-deps: OpenSSL is cached"
    return
  fi
  enable_deb_src
  echo "windows-deps: building OpenSSL"
  (
    cd "$work"
    # Debian's source with Debian's own (security) patches applied: the newest
    # version the mirror still serves (an index may name a version whose files
    # are already gone).
    local version fetched=
    for version in $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV); do
      if apt-get source -q "openssl=$version" >/dev/null 2>&1; then
        fetched=$version
        break
      fi
    done
    [ -n "$fetched" ] || { echo "windows-deps: no OpenSSL source could be fetched" >&2; exit 1; }
    echo "windows-deps: OpenSSL $fetched"
    cd "$(find . -maxdepth 1 -type d -name 'openssl-3*' | head -n1)"
    ./Configure mingw64 no-shared no-tests \
      --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib \
      CC=gcc-posix CXX=g++-posix >/dev/null
    make -j"$jobs" build_libs >/dev/null
    make install_dev >/dev/null
  )
}

build_googletest() {
  if [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "windows-deps: GoogleTest is cached"
    return
  fi
  echo "windows-deps: building GoogleTest"
  cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-posix.cmake" -DDZ_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF \
    >/dev/null
  cmake --build "$work/googletest" -j"$jobs" >/dev/null
  cmake --install "$work/googletest" >/dev/null
}

copy_headers() {
  mkdir -p "$prefix/include"
  for dir in fmt nlohmann; do
    rm -rf "${prefix:?}/include/$dir"
    cp -r "/usr/include/$dir" "$prefix/include/$dir"
  done
}

copy_headers
build_openssl
build_googletest
echo "windows-deps: ready in $prefix"
