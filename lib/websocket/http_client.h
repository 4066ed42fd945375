// A small HTTP/1.1 client on the directory connection's own stack
// (Boost.Beast over OpenSSL, in connection_beast.cpp), so that the agent and
// its tools carry one TLS library and one set of network rules:
//   - TLS trusts the system's roots (SSL_CERT_FILE and SSL_CERT_DIR are
//     honoured) or, when given, the CA file of the request alone; SNI and a
//     host-name check as for the directory;
//   - "https" goes through https_proxy / HTTPS_PROXY with CONNECT, "http"
//     through http_proxy / HTTP_PROXY as an absolute-form request; no_proxy /
//     NO_PROXY and loopback targets go direct (see dial.h);
//   - redirects are followed up to a limit, and a request that started over
//     "https" never continues over plain "http";
//   - no limit on the whole exchange, but every step (resolve, connect, TLS,
//     each read and write) must make progress within the stall limit;
//   - a body may be bounded: one announced as larger is refused as soon as
//     the header arrives, one that runs past the bound is cut off there;
//   - the request's context ends it at any step.
//
// Thread safety: every call is independent and may run on any thread.

#ifndef DZ_WEBSOCKET_HTTP_CLIENT_H_
#define DZ_WEBSOCKET_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace dz::websocket {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://..." or "https://..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with a Content-Length when not empty
  // Redirects followed (GET only); one more ends the request with an error.
  int max_redirects = 0;
  // The longest wait for any step to make progress.
  Duration stall_limit = std::chrono::seconds(60);
  // Never through a proxy (a loopback admin interface, for instance).
  bool direct = false;
  // When set, TLS trusts the certificates of this file only.
  std::string ca_file;
  // The most body bytes taken from the final response; 0: no bound.
  uint64_t max_body_size = 0;
  // Ends the request, wherever it is, with ErrRequestCancelled.
  Context ctx = Context::Background();
};

// "request cancelled": the request's context ended it.
const Error& ErrRequestCancelled();

// Receives the final response's body piece by piece; an error ends the
// exchange with that error.
using BodySink = std::function<Status(std::string_view)>;

// Performs `request`; the body of the final response (whatever its status)
// goes to `sink`, never more than max_body_size bytes of it. Answers the
// final HTTP status. Failures read like `Get "<url>": <reason>`.
Result<int> HttpFetch(const HttpRequest& request, const BodySink& sink);

struct HttpReply {
  int status = 0;
  std::string body;
};

// HttpFetch with the body collected in memory.
Result<HttpReply> HttpFetch(const HttpRequest& request);

}  // namespace dz::websocket

#endif  // DZ_WEBSOCKET_HTTP_CLIENT_H_
