// Opening the signed WebSocket connection to the directory.
//
// GetConnection dials "wss://" + domain + "/ws/v1/websocket" with two headers
// that prove the device's identity:
//   "Z-Aruz-Signature"  Base64 of the RSA signature (private key) over the
//                       handshake's sign string "GET /ws/v1/websocket  ";
//   "Z-Aruz-User-Info"  Base64 of {"tenant","role":"device","uuid"}.
// TLS is verified against the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured; see tls_roots.h), with SNI and a host-name check. The proxy comes
// from https_proxy / HTTPS_PROXY (an HTTP proxy, reached with CONNECT), except
// for hosts listed in no_proxy / NO_PROXY and for loopback targets. The whole
// opening handshake (TCP, proxy, TLS, upgrade) is bounded by 45 seconds.
//
// Thread safety: GetConnection may run on any thread; the connection it
// returns follows ConnectionInterface's rules (one reader and one writer at
// a time, Close from anywhere), and answers protocol pings while a read is
// pending.

#ifndef DZ_WEBSOCKET_DIAL_H_
#define DZ_WEBSOCKET_DIAL_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/websocket/connection.h"

namespace dz::websocket {

inline constexpr std::string_view kWebsocketPath = "/ws/v1/websocket";
inline constexpr std::string_view kSignatureHeader = "Z-Aruz-Signature";
inline constexpr std::string_view kUserInfoHeader = "Z-Aruz-User-Info";
inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(45);

// The largest message taken from the directory. Its largest legitimate
// message is the answer to a full user synchronisation, about 800 bytes a
// user: 7.6 MiB for 10,000 users, 23 MiB with 8192-bit verifiers and long
// identifiers. A message over the bound ends the connection (the supervisor
// dials again); without a bound a single message could take all the memory
// the machine has. A message sent as one frame is refused when its header
// announces the size; one sent in many small frames, as most servers send
// large messages, is buffered up to the bound first, so the bound is also
// what one hostile message may cost.
inline constexpr size_t kMaxIncomingMessageSize = size_t{32} << 20;

// "wss://" + domain + "/ws/v1/websocket".
std::string ServerAddress(std::string_view domain);

// Base64 of the client information record with role "device"; logged at
// debug level.
Result<std::string> getClientInfoHeader(std::string_view device_id, std::string_view tenant);

// Base64 of the RSA-SHA256 signature over the sign string of a GET request for
// `url` without body.
Result<std::string> getSignData(std::string_view private_key, std::string_view url);

// An HTTP proxy to reach the target through with CONNECT.
struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." when the proxy URL carried credentials
};

// The proxy for `host`:`port` from the environment (see above; for the
// "http" scheme http_proxy / HTTP_PROXY instead); nullopt for a direct
// connection. An unusable proxy setting is an error.
Result<std::optional<Proxy>> ProxyFromEnvironment(std::string_view host, std::string_view port,
                                                  std::string_view scheme = "https");

// How a live connection is watched, so that a directory that hangs, or a
// NAT or firewall that forgot the connection, is noticed: after
// `ping_interval` in which nothing arrived a ping is sent; after `dead_after`
// in which nothing arrived (no pong, no message) the connection is closed and
// its pending read fails. Only time with a read waiting counts: while the
// reader holds a message the handle loop has not taken, what the peer sends
// waits in the socket. An idle connection costs one wake-up per
// `ping_interval`.
struct Liveness {
  Duration ping_interval = std::chrono::seconds(30);
  Duration dead_after = std::chrono::seconds(75);
};

// Dials and upgrades. `ctx` ends a dial in progress (the dial then fails).
// Failures are logged at warning level "Fail to dial" and returned.
Result<std::shared_ptr<ConnectionInterface>> GetConnection(
    std::string_view device_id, std::string_view tenant, std::string_view domain,
    std::string_view private_key, const Context& ctx, Duration timeout = kHandshakeTimeout,
    const Liveness& liveness = {});

}  // namespace dz::websocket

#endif  // DZ_WEBSOCKET_DIAL_H_
