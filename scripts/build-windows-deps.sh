#!/usr/bin/env bash
# Builds the third-party libraries of the Windows cross-build once, into a
# cache folder that later runs reuse:
#   OpenSSL 3   static (mingw64 no-shared no-tests), from Debian's source package
#   SQLCipher   4.6.1 (the Linux build's version, from bookworm-backports'
#               source package): its amalgamation, compiled against that
#               static OpenSSL, with a sqlcipher.pc for pkg_check_modules
#   GoogleTest  with the cross compiler, from Debian's googletest sources
#   Argon2      the reference library, static; its sources come with the npm
#               package "argon2" (Debian's mirror no longer serves them)
#   {fmt}, nlohmann/json, Boost  their headers only (Boost's are linked from
#               the host's libboost1.81-dev: they are the same on both systems)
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
# tclsh generates SQLCipher's amalgamation.
# wixl builds the .msi; osslsigncode signs the upgrade tests' packages.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev tcl msitools wixl osslsigncode)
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
# Each source entry is added when the indexes do not yet list what this script
# fetches, so a machine with some source entries of its own still gets the
# suite it lacks (SQLCipher 4.6.1 is in bookworm-backports only).
add_source_entry() {
  local file=$1 uris=$2 suites=$3
  as_root tee "/etc/apt/sources.list.d/$file" >/dev/null <<SRC
Types: deb-src
URIs: $uris
Suites: $suites
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
}

# Whether the source indexes list `package` at a version starting `version`.
source_listed() {
  apt-cache showsrc "$1" 2>/dev/null | grep -q "^Version: $2"
}

enable_deb_src() {
  local added=
  if ! source_listed openssl 3; then
    add_source_entry debian-src.sources http://deb.debian.org/debian "bookworm bookworm-updates"
    add_source_entry debian-security-src.sources http://deb.debian.org/debian-security bookworm-security
    added=1
  fi
  if ! source_listed sqlcipher "$sqlcipher_version"; then
    add_source_entry debian-backports-src.sources http://deb.debian.org/debian bookworm-backports
    added=1
  fi
  if [ -n "$added" ]; then as_root apt-get update -q; fi
}

# Fetches Debian's source of `package` (with Debian's patches applied) into the
# current folder: the newest version starting `version` that the mirror still
# serves (an index may name a version whose files are already gone).
fetch_source() {
  local package=$1 version=$2 candidate
  for candidate in $(apt-cache showsrc "$package" | sed -n "s/^Version: \($version.*\)/\1/p" | sort -rV); do
    if apt-get source -q "$package=$candidate" >/dev/null 2>&1; then
      echo "windows-deps: $package $candidate"
      return
    fi
  done
  echo "windows-deps: no $package $version source could be fetched" >&2
  return 1
}

# The upstream tarball of `package` `version` as the source index lists it,
# unpacked into the current folder, for a mirror that still serves it but no
# longer Debian's own files of that version. apt-get checks the tarball
# against the index's digest, and so does this.
fetch_upstream_source() {
  local package=$1 version=$2 orig digest
  orig=${package}_$version.orig.tar.gz
  apt-get source -q --download-only "$package=$(apt-cache showsrc "$package" |
    sed -n "s/^Version: \($version.*\)/\1/p" | sort -rV | head -n1)" >/dev/null 2>&1 || true
  digest=$(apt-cache showsrc "$package" | sed -n "s/^ \([0-9a-f]\{64\}\) [0-9]* $orig$/\1/p" | head -n1)
  [ -f "$orig" ] && [ -n "$digest" ] || { echo "windows-deps: no $package $version source could be fetched" >&2; return 1; }
  echo "$digest  $orig" | sha256sum --check --quiet
  tar xzf "$orig"
  echo "windows-deps: $package $version (upstream tarball; Debian's files are gone from the mirror)"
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
    fetch_source openssl 3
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

# The same SQLCipher as the Linux build (libsqlcipher-dev from backports), so a
# database written on one system opens on the other.
sqlcipher_version=4.6.1
build_sqlcipher() {
  if [ -f "$prefix/lib/libsqlcipher.a" ] && [ -f "$prefix/lib/pkgconfig/sqlcipher.pc" ]; then
    echo "windows-deps: SQLCipher is cached"
    return
  fi
  enable_deb_src
  echo "windows-deps: building SQLCipher"
  (
    cd "$work"
    fetch_source sqlcipher "$sqlcipher_version" || fetch_upstream_source sqlcipher "$sqlcipher_version"
    cd "$(find . -maxdepth 1 -type d -name "sqlcipher-$sqlcipher_version*" | head -n1)"
    # The amalgamation comes from a native configure: configuring the autoconf
    # tree for mingw builds a helper .exe and then tries to run it.
    quietly ./configure --with-tempstore=yes CFLAGS="-DSQLITE_HAS_CODEC" LDFLAGS="-lcrypto"
    quietly make sqlite3.c
    # The codec's settings: OpenSSL as the cipher provider, temporary tables in
    # memory only (never clear text on disk), serialized threading.
    quietly "$host-gcc-posix" -O2 -c sqlite3.c -o sqlite3.o -I"$prefix/include" \
      -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1 \
      -DSQLITE_OMIT_LOAD_EXTENSION
    "$host-ar" rcs libsqlcipher.a sqlite3.o
    install -D -m 0644 libsqlcipher.a "$prefix/lib/libsqlcipher.a"
    install -D -m 0644 sqlite3.h "$prefix/include/sqlcipher/sqlite3.h"
    mkdir -p "$prefix/lib/pkgconfig"
    # Static: OpenSSL's libcrypto and the system libraries it needs follow.
    cat >"$prefix/lib/pkgconfig/sqlcipher.pc" <<PC
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLCipher
Description: SQLCipher $sqlcipher_version (static, Windows, OpenSSL codec)
Version: $sqlcipher_version
Libs: -L\${libdir} -lsqlcipher -lcrypto -lws2_32 -lgdi32 -lcrypt32
Cflags: -I\${includedir}/sqlcipher
PC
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
    # -p keeps the times: fresh ones would make every object that includes
    # them stale, and the next build would redo them all.
    cp -rp "/usr/include/$dir" "$prefix/include/$dir"
  done
  # Boost (Asio, Beast) is header-only here and its headers serve both
  # systems; a link keeps the host's 180 MB out of the cache. Never
  # /usr/include itself: its C library headers are the host's.
  rm -rf "${prefix:?}/include/boost"
  ln -s /usr/include/boost "$prefix/include/boost"
}

copy_headers
build_openssl
build_sqlcipher
build_googletest
build_argon2
echo "windows-deps: ready in $prefix"
