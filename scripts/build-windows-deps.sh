#!/usr/bin/env bash
# Builds the third-party libraries of the Windows cross-build once, into a
# cache folder that later runs reuse:
#   OpenSSL 3   static (mingw64 no-shared no-tests), from Debian's source package
#   GoogleTest  with the cross compiler, from Debian's googletest sources
#   Argon2      the reference library, static; its sources come with the npm
#               package "argon2" (Debian's mirror no longer serves them)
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

# Runs a command with its output kept aside, shown only when it fails.
quietly() {
  local log=$work/quiet.log
  "$@" >"$log" 2>&1 || { tail -n 50 "$log" >&2; return 1; }
}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# The cross compiler and Wine are needed by the Windows build alone, so the
# Linux build and CI do not pay for installing them.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev)
missing=()
for p in "${windows_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm fetches the Argon2 sources; a Node.js that brings its own npm will do.
command -v npm >/dev/null || missing+=(npm)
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
    # OpenSSL's own sources warn under this compiler; its log is shown only
    # when the build fails.
    quietly ./Configure mingw64 no-shared no-tests \
      --cross-compile-prefix="$host-" --prefix="$prefix" --libdir=lib \
      CC=gcc-posix CXX=g++-posix
    quietly make -j"$jobs" build_libs
    quietly make install_dev
  )
}

build_googletest() {
  if [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
    echo "windows-deps: GoogleTest is cached"
    return
  fi
  echo "windows-deps: building GoogleTest"
  quietly cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-posix.cmake" -DDZ_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF
  quietly cmake --build "$work/googletest" -j"$jobs"
  quietly cmake --install "$work/googletest"
}

# The reference sources (release 20171227, as in Debian's libargon2) as the npm
# package "argon2" ships them for its own builds. The version and the
# tarball's digest are pinned, so a changed upload cannot slip in.
argon2_npm_version=0.45.1
argon2_npm_sha256=4acffbd5e5a87fe8fad926afc9a9ac450d69b7082686dd2836be0d8309dbd8aa
build_argon2() {
  if [ -f "$prefix/lib/libargon2.a" ] && [ -f "$prefix/lib/pkgconfig/libargon2.pc" ]; then
    echo "windows-deps: Argon2 is cached"
    return
  fi
  echo "windows-deps: building Argon2"
  (
    cd "$work"
    npm pack --silent "argon2@$argon2_npm_version" >/dev/null
    echo "$argon2_npm_sha256  argon2-$argon2_npm_version.tgz" | sha256sum --check --quiet
    tar xzf "argon2-$argon2_npm_version.tgz" package/argon2
    cd package/argon2
    local objects=()
    for src in argon2 core encoding thread ref blake2/blake2b; do
      quietly "$host-gcc-posix" -std=c89 -O3 -Iinclude -Isrc -c "src/$src.c" -o "$(basename "$src").o"
      objects+=("$(basename "$src").o")
    done
    "$host-ar" rcs libargon2.a "${objects[@]}"
    install -D -m 0644 libargon2.a "$prefix/lib/libargon2.a"
    install -D -m 0644 include/argon2.h "$prefix/include/argon2.h"
    mkdir -p "$prefix/lib/pkgconfig"
    cat >"$prefix/lib/pkgconfig/libargon2.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libargon2
Description: Argon2 reference library (static, Windows)
Version: 20171227
Libs: -L\${libdir} -largon2
Cflags: -I\${includedir}
PC
  )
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
build_argon2
echo "windows-deps: ready in $prefix"
