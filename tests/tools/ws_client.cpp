/*
 * Opens a loopback TCP connection, runs TLS over it and speaks the WebSocket protocol by hand on
 * the encrypted stream. The calls go in the order Connect, Upgrade, then SendText and ReadText,
 * because frames may only follow the HTTP exchange. Requests and frames leave through writeAll and
 * bytes arrive through readExactly, so the framing code does not deal with partial TLS reads and
 * writes. The object owns the socket, the TLS context and the session, and the destructor releases
 * whatever a Connect that failed halfway had created.
 */
#include "tests/tools/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

namespace dz::testing {

Result<std::unique_ptr<WsClient>> WsClient::Connect(uint16_t port, const std::string& ca_file) {
  // A peer that cuts the connection must fail a write, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<WsClient> c(new WsClient());
  c->port_ = port;
  c->fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The limit applies to each receive on the socket, so it bounds the TLS handshake as well as
  // later reads.
  timeval limit{60, 0};
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(Error("connect failed"));
  }
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(c->ctx_, ca_file.c_str(), nullptr) != 1) {
    return Fail(Error("cannot load CA file"));
  }
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_tlsext_host_name(c->ssl_, "localhost");
  // This name is the one checked against the certificate; the call above only tells the server
  // which host is wanted.
  SSL_set1_host(c->ssl_, "localhost");
  SSL_set_fd(c->ssl_, c->fd_);
  if (SSL_connect(c->ssl_) != 1) {
    long verify = SSL_get_verify_result(c->ssl_);
    // OpenSSL keeps errors in a per-thread queue, where leftovers would mix with those of the next
    // client.
    ERR_clear_error();
    return Fail(Errorf("TLS handshake failed: {}", X509_verify_cert_error_string(verify)));
  }
  return c;
}

WsClient::~WsClient() {
  if (ssl_) {
    SSL_shutdown(ssl_);  // close_notify, so the server's TLS teardown ends now
    SSL_free(ssl_);
  }
  if (ctx_) SSL_CTX_free(ctx_);
  // The socket closes last because SSL_shutdown still writes to it.
  if (fd_ >= 0) ::close(fd_);
}

Status WsClient::writeAll(std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return Fail(Error("write failed"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WsClient::readExactly(size_t n, std::string& out) {
  // For n == 0 the loop is skipped and the read succeeds at once, which is how a frame without
  // payload passes.
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
    if (r <= 0) return Fail(Error("connection closed"));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Result<int> WsClient::Upgrade(const HeaderList& headers, std::string_view target) {
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: localhost:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n",
      target, port_);
  for (const auto& [name, value] : headers) req += fmt::format("{}: {}\r\n", name, value);
  req += "\r\n";
  if (auto st = writeAll(req); !st) return Fail(st.error());
  std::string head, byte;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16384) return Fail(Error("response header too long"));
    // Reading one byte at a time stops exactly after the blank line, so a frame sent right behind
    // the response stays in the stream for ReadText.
    if (auto st = readExactly(1, byte); !st) return Fail(st.error());
    head += byte;
  }
  int status = 0;
  if (std::sscanf(head.c_str(), "HTTP/1.1 %d", &status) != 1) return Fail(Error("not HTTP"));
  // A refusal such as 403 is a value here, not an error.
  return status;
}

Status WsClient::sendFrame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    // The high bit says the payload is masked, the low seven carry the length. 300 bytes take the
    // next branch and give 0xFE, 0x01, 0x2C.
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  }
  const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return writeAll(frame);
}

Status WsClient::SendText(std::string_view text) { return sendFrame(0x1, text); }

Result<std::string> WsClient::ReadText() {
  std::string message;
  for (;;) {
    std::string head;
    if (auto st = readExactly(2, head); !st) return Fail(st.error());
    uint8_t opcode = static_cast<uint8_t>(head[0]) & 0x0f;
    bool fin = (static_cast<uint8_t>(head[0]) & 0x80) != 0;
    uint64_t len = static_cast<uint8_t>(head[1]) & 0x7f;
    std::string ext;
    if (len >= 126) {
      if (auto st = readExactly(len == 126 ? 2 : 8, ext); !st) return Fail(st.error());
      len = 0;
      // The extended length is big-endian: 0x01, 0x2C folds to 1 * 256 + 44 = 300.
      for (char c : ext) len = (len << 8) | static_cast<uint8_t>(c);
    }
    // Checked before the payload buffer is sized from the peer's number.
    if (len > (64u << 20)) return Fail(Error("frame too large"));
    std::string payload;
    if (auto st = readExactly(len, payload); !st) return Fail(st.error());
    if (opcode == 0x9) {
      if (auto st = sendFrame(0xA, payload); !st) return Fail(st.error());
      // A ping may arrive between the fragments of a message, so what was gathered so far is kept.
      continue;
    }
    if (opcode == 0x8) {
      (void)sendFrame(0x8, payload.substr(0, 2));  // the closing handshake's answer
      return Fail(Error("connection closed"));
    }
    if (opcode == 0xA) continue;
    message += payload;
    if (fin) return message;
  }
}

}  // namespace dz::testing
