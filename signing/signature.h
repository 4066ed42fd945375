// Request signatures: the canonical text of an HTTP request that the device
// signs with its private key (the sign string).
//
// Without a "Z-Aruz-Sign-Headers" header the sign string is
//   method " " path " " raw query " " body
// (the WebSocket handshake "GET /ws/v1/websocket" thus ends in two spaces).
// With it, the header lists what is signed: parenthesised fields from a field
// source ("(method)", "(path)", "(host)", "(body)") and names of other
// request headers, joined by single spaces.
//
// Thread safety: functions keep no state; a Request is used by one thread.

#ifndef DZ_SIGNING_SIGNATURE_H_
#define DZ_SIGNING_SIGNATURE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace dz::signing {

inline constexpr char kSignHeadersHeader[] = "Z-Aruz-Sign-Headers";

// A request body that may be readable only once, like a network stream.
class Body {
 public:
  virtual ~Body() = default;
  virtual Result<std::string> ReadAll() = 0;
};

// A body held in memory; it can be read any number of times.
std::unique_ptr<Body> StringBody(std::string text);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  // Absolute ("wss://host/ws/v1/websocket?x=1") or origin form ("/path?x=1").
  std::string url;
  // Empty: the host of `url`.
  std::string host;
  std::vector<Header> headers;
  // nullptr: no body.
  std::unique_ptr<Body> body;

  // The first value of the header `name`, matched without regard to letter
  // case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
};

// The parts of a request's URL that are signed.
struct UrlParts {
  std::string host;
  std::string escaped_path;  // as written in the URL
  std::string path;          // percent-decoded
  std::string raw_query;     // without "?"
};
UrlParts ParseUrl(std::string_view url);

// The request URI: the escaped path ("/" when empty), then "?" and the raw
// query when there is one.
std::string RequestUri(const Request& req);

// Reads the whole body (a read failure is returned), puts an in-memory copy
// back so that it can be read again, and returns it; "" without a body.
Result<std::string> getBody(Request& req);

// The value of a parenthesised field. Error: "Bad field <field>".
using FieldSource = std::function<Result<std::string>(std::string_view field, Request& req)>;
Result<std::string> GetSignFieldValueDefault(std::string_view field, Request& req);

// The sign string. Errors: the field source's error; "No available field in
// Z-Aruz-Sign-Headers: <value>" when the header names no field at all.
Result<std::string> GetSignString(Request& req,
                                  const FieldSource& source = GetSignFieldValueDefault);

}  // namespace dz::signing

#endif  // DZ_SIGNING_SIGNATURE_H_
