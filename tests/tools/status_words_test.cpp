// What `ctl status` says about a dial record: a failed TLS step carries
// OpenSSL's verify result, and each kind of failure points the operator at its
// own remedy (a clock, a trust store, a domain key); an ended session says
// what ended it.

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

TEST(StatusWordsTest, AnEndedSessionSaysWhatEndedIt) {
  EXPECT_NE(ExplainDial(false,
                        "the session ended: websocket: nothing received for 1m15s: Operation "
                        "canceled")
                .find("stopped answering, pings included"),
            std::string::npos);
  EXPECT_NE(ExplainDial(false, "the session ended: Fail to get text message")
                .find("the session was up and ended"),
            std::string::npos);
}

}  // namespace
}  // namespace dz::ctl
