// A bare TLS WebSocket client over OpenSSL for the emulator's own tests:
// just enough of RFC 6455 (masked text frames out, text/ping/close in) to
// check the handshake rules and the channels without a second Beast build.
//
// Thread safety: one thread per client.

#ifndef DZ_TESTS_TOOLS_WS_CLIENT_H_
#define DZ_TESTS_TOOLS_WS_CLIENT_H_

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace dz::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class WsClient {
 public:
  // TCP to 127.0.0.1:`port`, then TLS trusting only `ca_file`, checking the
  // name "localhost". The error names the TLS verification failure.
  static Result<std::unique_ptr<WsClient>> Connect(uint16_t port, const std::string& ca_file);
  ~WsClient();

  // Sends a WebSocket upgrade for `target` with `headers`; the HTTP status.
  Result<int> Upgrade(const HeaderList& headers, std::string_view target = "/ws/v1/websocket");
  Status SendText(std::string_view text);
  // The next text message (pings are answered on the way); an error when the
  // connection closes or nothing arrives within 60 s.
  Result<std::string> ReadText();

 private:
  WsClient() = default;
  Status writeAll(std::string_view data);
  Status readExactly(size_t n, std::string& out);
  Status sendFrame(uint8_t opcode, std::string_view payload);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_TOOLS_WS_CLIENT_H_
