// A directory stand-in for connection tests: a test CA and server certificate
// made on the spot, a TLS WebSocket server on loopback whose upgrade check the
// test decides, and a small HTTP CONNECT proxy.

#ifndef DZ_TESTS_WEBSOCKET_TLS_PEER_H_
#define DZ_TESTS_WEBSOCKET_TLS_PEER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace dz::websocket::testing {

// Writes "<dir>/ca.pem" (the CA to trust) and keeps a certificate for
// localhost, directory.test and 127.0.0.1 signed by it.
struct TestPki {
  // The server certificate is valid from `server_valid_from` seconds from now
  // (an hour ago by default; a positive figure makes it not yet valid, as a
  // machine clock that is behind sees it).
  explicit TestPki(const std::string& dir, long server_valid_from = -3600);
  std::string ca_path;
  std::string cert_pem;
  std::string key_pem;
};

// The upgrade request's headers (names lower-cased) and target.
struct Upgrade {
  std::string target;
  std::map<std::string, std::string> headers;
};

// One accepted WebSocket session, driven by the test thread.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual void SendText(const std::string& text) = 0;
  virtual void SendBinary(const std::string& data) = 0;
  virtual void Ping() = 0;
  // The next data message (pongs are swallowed); nullopt when the connection ended.
  virtual std::optional<std::string> Read() = 0;
  // True when the client answered a ping with a pong since the last call.
  virtual bool GotPong() = 0;
};

class TlsWsServer {
 public:
  // `check` returns the HTTP status for the upgrade: 101 to accept.
  TlsWsServer(const TestPki& pki, std::function<int(const Upgrade&)> check);
  ~TlsWsServer();
  int port() const;
  // Waits for the next accepted session (nullopt-like nullptr on time-out).
  std::unique_ptr<PeerSession> Accept(int timeout_seconds = 30);
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A CONNECT proxy that resolves "directory.test" to 127.0.0.1 itself, so a
// client that reaches that name went through it.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  int port() const;
  int tunnels() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port that accepts TCP connections and never says anything.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  int port() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An HTTPS server whose answers announce a body of `length` bytes and send
// only the first `sent`; then it holds the connection silent until the
// client leaves (`close` false) or ends it (`close` true).
class CutHttpsServer {
 public:
  CutHttpsServer(const TestPki& pki, size_t length, size_t sent, bool close);
  ~CutHttpsServer();
  int port() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz::websocket::testing

#endif  // DZ_TESTS_WEBSOCKET_TLS_PEER_H_
