/*
 * Builds the strings a signed handshake needs: the address, the client information header and the
 * signature header. Nothing here opens a connection.
 */
#include "lib/websocket/dial.h"

#include "lib/crypto/encoding.h"
#include "lib/protocol/messages.h"
#include "lib/websocket/websocket_log.h"
#include "signing/rsa.h"
#include "signing/signature.h"

namespace dz::websocket {

std::string ServerAddress(std::string_view domain) {
  return "wss://" + std::string(domain) + std::string(kWebsocketPath);
}

Result<std::string> getClientInfoHeader(std::string_view device_id, std::string_view tenant) {
  protocol::WebsocketClientInfo info{std::string(tenant), std::string(protocol::kRoleDevice),
                                     std::string(device_id)};
  // Base64 turns the JSON into plain ASCII without quotes or braces, fit for a header value.
  std::string header = crypto::Base64Encode(ToJsonText(protocol::ToJson(info)));
  LOG_DEBUG(Log(), "Connection Info '{}'", header);
  return header;
}

Result<std::string> getSignData(std::string_view private_key, std::string_view url) {
  signing::Request request;
  request.method = "GET";
  request.url = std::string(url);
  // Only method and URL are filled in, so the signature depends on nothing else of the request but
  // the defaults.
  auto sign_string = signing::GetSignString(request, signing::GetSignFieldValueDefault);
  if (!sign_string) return Fail(sign_string.error());
  auto signature = signing::RsaSignWithSha256(private_key, *sign_string);
  if (!signature) return Fail(signature.error());
  return crypto::Base64Encode(*signature);
}

}  // namespace dz::websocket
