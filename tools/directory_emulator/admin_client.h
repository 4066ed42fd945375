// A small HTTP client for the directory emulator: its plain-HTTP admin
// interface on loopback and the files it publishes over HTTPS. Used by
// dedeza-zivodez-ctl (enrolment) and by the tests.
//
// Thread safety: every call is independent and may run on any thread.

#ifndef DZ_TOOLS_DIRECTORY_EMULATOR_ADMIN_CLIENT_H_
#define DZ_TOOLS_DIRECTORY_EMULATOR_ADMIN_CLIENT_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace dz::emulator {

struct HttpReply {
  long status = 0;
  std::string body;
};

// `method` `base_url` + `path` with `body` as JSON (none when empty), e.g.
// AdminRequest("http://127.0.0.1:9100", "POST", "/v1/devices", "{...}").
// An HTTP error status is a reply, not an error; a transport failure is.
Result<HttpReply> AdminRequest(std::string_view base_url, std::string_view method,
                               std::string_view path, std::string_view body = {});

// GET `url` over HTTPS, trusting only the CA certificates in `ca_file`.
Result<HttpReply> HttpsGet(std::string_view url, std::string_view ca_file);

}  // namespace dz::emulator

#endif  // DZ_TOOLS_DIRECTORY_EMULATOR_ADMIN_CLIENT_H_
