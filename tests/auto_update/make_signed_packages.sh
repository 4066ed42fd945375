#!/bin/sh
# Builds and signs the Windows upgrade tests' installer packages into OUT:
#   ca.der            a throw-away root the tests add to the trusted roots
#   signed.msi        build 221, signed by the publisher (a leaf of that root)
#   unsigned.msi      build 221, not signed
#   rival.msi         build 221, signed by another leaf of the same root
#   untrusted.msi     build 221, signed by a leaf of a root nobody trusts
#   changed.msi       build 222's content under signed.msi's signature
#   publisher.key     the SHA-256 of each signer's SubjectPublicKeyInfo, in hex
#   untrusted.key
#   verdicts.txt      "<content sha256> match|mismatch" per signed package: what
#                     the Authenticode digest check says of it (osslsigncode
#                     computes the package digest as Windows does)
#   make_signed_packages.sh OUT WXS
set -eu
out=$1
wxs=$2
work=$out/work
rm -rf "$out"
mkdir -p "$work"
cd "$work"

cat >ext.cnf <<'CNF'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[leaf]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
CNF

root() { # name subject
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
    -subj "/CN=$2" -config ext.cnf -extensions ca 2>/dev/null
}
leaf() { # name subject root
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" \
    -config /dev/null 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$(openssl rand -hex 8)" \
    -out "$1.pem" -days 3650 -extfile ext.cnf -extensions leaf 2>/dev/null
}
key_digest() { # name
  openssl x509 -in "$1.pem" -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum | cut -d' ' -f1
}
sign() { # signer root in out
  osslsigncode sign -certs "$1.pem" -ac "$2.pem" -key "$1.key" -h sha256 -n "upgrade test" \
    -in "$3" -out "$4" >/dev/null
}

root trusted-root "dedeza-zivodez test root"
root untrusted-root "dedeza-zivodez untrusted root"
leaf publisher "dedeza-zivodez test publisher" trusted-root
leaf rival "another publisher" trusted-root
leaf stranger "a stranger" untrusted-root

for build in 221 222; do
  echo "payload of build $build" >"payload-$build.txt"
  wixl -D Build="$build" -o "build-$build.msi" "$wxs"
done

openssl x509 -in trusted-root.pem -outform DER -out "$out/ca.der"
cp build-221.msi "$out/unsigned.msi"
sign publisher trusted-root build-221.msi "$out/signed.msi"
sign rival trusted-root build-221.msi "$out/rival.msi"
sign stranger untrusted-root build-221.msi "$out/untrusted.msi"
osslsigncode extract-signature -in "$out/signed.msi" -out signature.der >/dev/null
# attach-signature reports the mismatch it creates on purpose.
osslsigncode attach-signature -sigin signature.der -in build-222.msi -out "$out/changed.msi" \
  >/dev/null 2>&1 || true
[ -f "$out/changed.msi" ]
key_digest publisher >"$out/publisher.key"
key_digest stranger >"$out/untrusted.key"

for package in signed rival untrusted changed; do
  verdict=match
  if osslsigncode verify -in "$out/$package.msi" 2>&1 | grep -q MISMATCH; then verdict=mismatch; fi
  echo "$(sha256sum <"$out/$package.msi" | cut -d' ' -f1) $verdict"
done >"$out/verdicts.txt"
grep -q ' mismatch$' "$out/verdicts.txt"
cd "$out"
rm -rf "$work"
