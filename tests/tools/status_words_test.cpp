// What `ctl status` says about a failed TLS step: the agent's dial record
// carries OpenSSL's verify result, and each kind of failure points the
// operator at its own remedy (a clock, a trust store, a domain key).

#include <gtest/gtest.h>

#include "tools/ctl/status_words.h"

namespace dz::ctl {
namespace {

TEST(StatusWordsTest, TlsFailuresNameTheirRemedy) {
  struct Case {
    const char* result;
    const char* words;
  } cases[] = {
      {"TLS with dir.example: certificate verify failed: certificate is not yet valid",
       "check the clock"},
      {"TLS with dir.example: certificate verify failed: certificate has expired",
       "check the clock"},
      {"TLS with dir.example: certificate verify failed: unable to get local issuer certificate",
       "install its issuing CA"},
      {"TLS with dir.example: certificate verify failed: self-signed certificate",
       "install its issuing CA"},
      {"TLS with dir.example: certificate verify failed: Hostname mismatch",
       "does not name the host"},
      {"TLS with dir.example: wrong version number (SSL routines)", "may not be the directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_NE(ExplainDial(false, c.result).find(c.words), std::string::npos)
        << ExplainDial(false, c.result);
  }
}

}  // namespace
}  // namespace dz::ctl
