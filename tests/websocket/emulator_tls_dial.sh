#!/usr/bin/env bash
# The Windows build's TLS under Wine against the Linux directory emulator on
# loopback: a signed dial succeeds when SSL_CERT_FILE names the emulator's
# CA, and fails on certificate verification when it names another CA or when
# only the (Wine) machine's ROOT store is there to trust.
#
#   emulator_tls_dial.sh <directory-emulator> <wine-run.sh> <wine prefix> <tls_dial_probe.exe>
#
# Exits 77 (skipped) when the Linux build's emulator is missing.
set -euo pipefail
emulator=$1 wine_run=$2 prefix=$3 probe=$4
if [ ! -x "$emulator" ]; then
  echo "skipped: no Linux directory-emulator at $emulator (build the default preset first)"
  exit 77
fi

work=$(mktemp -d)
emulator_pid=
cleanup() {
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; wait "$emulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$emulator" --state "$work/state" --listen 127.0.0.1:0 --admin 127.0.0.1:0 >"$work/emulator.out" 2>&1 &
emulator_pid=$!
ready=
for _ in $(seq 1 200); do
  ready=$(grep -m1 '^directory-emulator ready:' "$work/emulator.out" || true)
  [ -n "$ready" ] && break
  kill -0 "$emulator_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$ready" ] || { echo "the emulator did not start:"; cat "$work/emulator.out"; exit 1; }
# "directory-emulator ready: listen 127.0.0.1:P admin 127.0.0.1:Q ca FILE"
read -r _ _ _ listen _ admin _ ca <<<"$ready"
port=${listen##*:}

# An enrolled device, so that the dial goes on past TLS to the upgrade.
openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/device.key"
openssl pkey -in "$work/device.key" -pubout -out "$work/device.pub"
# The agent keeps its key as the base64 text of its PKCS#1 DER form.
openssl rsa -in "$work/device.key" -traditional -outform DER 2>/dev/null | base64 -w0 >"$work/device.b64"
python3 - "$admin" "$work/device.pub" <<'PY'
import json, sys, urllib.request
admin, pub = sys.argv[1], open(sys.argv[2]).read()
body = json.dumps({"tenant": "t1", "uuid": "wine-probe", "public_key": pub, "meta_key": "AAAA"})
req = urllib.request.Request(f"http://{admin}/v1/devices", body.encode(), method="POST",
                             headers={"Content-Type": "application/json"})
urllib.request.urlopen(req, timeout=30).read()
PY
# A CA of nobody's: the emulator's certificate does not chain to it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other.key" -out "$work/other.pem" \
  -subj /CN=untrusted -days 1 2>/dev/null

dial() {  # <SSL_CERT_FILE or empty>
  local out status=0
  out=$(env -u SSL_CERT_FILE -u SSL_CERT_DIR ${1:+SSL_CERT_FILE=$1} "$wine_run" "$prefix" "$probe" \
        wine-probe t1 "localhost:$port" "$work/device.b64" 2>&1) || status=$?
  printf '%s\n' "${out//$'\r'/}"
  return $status
}

failed=0
echo "== SSL_CERT_FILE names the emulator's CA: the dial succeeds"
if out=$(dial "$ca"); then echo "$out"; else echo "$out"; failed=1; fi
grep -qx connected <<<"$out" || failed=1
for trust in "$work/other.pem" ""; do
  if [ -n "$trust" ]; then echo "== SSL_CERT_FILE names another CA: certificate verification fails"
  else echo "== only the ROOT store: certificate verification fails"; fi
  if out=$(dial "$trust"); then echo "$out"; failed=1; else echo "$out"; fi
  grep -q "certificate verify failed" <<<"$out" || failed=1
done
exit $failed
