// tls_dial_probe: one signed WebSocket dial of the agent's own client, for
// the cross-system check that the Windows build's TLS trusts what it should
// (tests/websocket/emulator_tls_dial.sh).
//
//   tls_dial_probe <device id> <tenant> <host:port> <private key file>
//
// The key file holds the agent's stored form: base64 of the PKCS#1 DER key.
//
// Prints "connected" and exits 0 when the dial and the upgrade succeed, else
// prints the error and exits 1.

#include <cstdio>
#include <string>

#include "lib/base/file.h"
#include "lib/websocket/dial.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: tls_dial_probe DEVICE TENANT HOST:PORT KEYFILE\n", stderr);
    return 2;
  }
  auto key = dz::ReadFileToString(argv[4]);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 2;
  }
  auto conn =
      dz::websocket::GetConnection(argv[1], argv[2], argv[3], *key, dz::Context::Background());
  if (!conn) {
    std::printf("dial failed: %s\n", conn.error().message().c_str());
    return 1;
  }
  (void)(*conn)->Close();
  std::printf("connected\n");
  return 0;
}
