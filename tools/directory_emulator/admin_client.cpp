/*
 * Builds requests for the emulator's admin interface and its HTTPS files, and sends both kinds
 * through one helper that sets the shared transport options.
 */
#include "tools/directory_emulator/admin_client.h"

#include <chrono>

#include "lib/websocket/http_client.h"

namespace dz::emulator {
namespace {

constexpr auto kStallLimit = std::chrono::seconds(60);

// Overwrites the stall limit and proxy choice of any request passed in. The status is handed on
// unjudged, so callers must check it themselves.
Result<HttpReply> Perform(websocket::HttpRequest request) {
  request.stall_limit = kStallLimit;
  request.direct = true;  // loopback only, never a proxy
  auto reply = websocket::HttpFetch(request);
  if (!reply) return Fail(reply.error());
  return HttpReply{reply->status, std::move(reply->body)};
}

}  // namespace

// The URL is joined without adding a separator, so the path has to bring its own leading slash.
Result<HttpReply> AdminRequest(std::string_view base_url, std::string_view method,
                               std::string_view path, std::string_view body) {
  websocket::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(base_url) + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(body);
  return Perform(std::move(request));
}

Result<HttpReply> HttpsGet(std::string_view url, std::string_view ca_file) {
  websocket::HttpRequest request;
  request.url = std::string(url);
  request.ca_file = std::string(ca_file);
  return Perform(std::move(request));
}

}  // namespace dz::emulator
