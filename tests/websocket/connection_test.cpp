/*
 * Runs the real dial, proxy and fetch code against TLS servers, a CONNECT proxy and silent ports
 * that live in the test process on loopback. The fixture makes a throwaway CA, points
 * SSL_CERT_FILE at it and starts a server whose upgrade check verifies the device's signature. A
 * test dials with GetConnection, takes the server's end of the same connection from
 * server.Accept(), and then moves messages between the two. Where both ends would block, one of
 * them runs on a jthread that is joined before its results matter. Proxy and trust settings are
 * process-wide environment variables, so the tests change them through ScopedEnv objects whose
 * scope decides which dial sees them.
 */
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "lib/crypto/encoding.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/dial.h"
#include "lib/websocket/http_client.h"
#include "tests/crypto/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_state.h"
#include "tests/websocket/tls_peer.h"

namespace dz::websocket {
namespace {

using testing::ConnectProxy;
using testing::CutHttpsServer;
using ::testing::HasSubstr;
using testing::PeerSession;
using testing::SilentPort;
using testing::TestPki;
using testing::TlsWsServer;
using testing::Upgrade;

// A device key as provisioning stores it: Base64 of PKCS #1 DER.
struct DeviceKey {
  DeviceKey() : key(EVP_RSA_gen(2048)) {
    // A null der makes i2d_PrivateKey allocate the buffer and store its address here, hence the
    // OPENSSL_free once the bytes are encoded. The length has to come from n, since DER may
    // contain zero bytes.
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    private_key = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(der), n));
    OPENSSL_free(der);
  }
  ~DeviceKey() { EVP_PKEY_free(key); }
  // Checks the signature over data with SHA-256 and RSA's default PKCS #1 v1.5 padding. A
  // signature that is not valid Base64 counts as a mismatch, so CheckUpgrade answers it with 401
  // like a wrong one.
  bool Verifies(std::string_view data, std::string_view signature_b64) const {
    auto signature = crypto::Base64Decode(signature_b64);
    if (!signature) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors.
    // Comparing with 1 matters: a plain truth test would take the negative value for a match.
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(
                  md, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
  // Owned by this object from the constructor to the destructor; the fixture and the tests use a
  // DeviceKey in place and do not copy it.
  EVP_PKEY* key;
  std::string private_key;
};

// Gives a test a trusted server that knows one device. The default dial, "U-1" of "t1" with
// device.private_key, gets 101; changing the id or the key turns that into 401.
class ConnectionTest : public ::testing::Test {
 protected:
  // A directory that accepts exactly a correctly signed device "U-1" of "t1".
  int CheckUpgrade(const Upgrade& up) {
    // Runs on one of the server's handshake threads. The request is stored before the checks, so a
    // refused one is kept too, and before the answer is sent, so it is in place once the client
    // has seen that answer.
    last_upgrade = up;
    if (up.target != "/ws/v1/websocket") return 404;
    // The server lower-cases header names before it calls this check, so the lookups have to use
    // lower case.
    auto info = up.headers.find("z-aruz-user-info");
    auto sig = up.headers.find("z-aruz-signature");
    if (info == up.headers.end() || sig == up.headers.end()) return 401;
    auto info_json = crypto::Base64Decode(info->second);
    // Compares the decoded text byte for byte, which pins the key order and the absence of spaces
    // as well as the values. The same fields in another order would be refused.
    if (!info_json || *info_json != R"({"tenant":"t1","role":"device","uuid":"U-1"})") return 401;
    // The signed text is the method, a space, the path and then two more spaces. Both trailing
    // spaces are part of the signed bytes, so dropping one here would turn a good signature into a
    // 401.
    return device.Verifies("GET /ws/v1/websocket  ", sig->second) ? 101 : 401;
  }
  std::string Domain(int port, const char* host = "localhost") {
    return std::string(host) + ":" + std::to_string(port);
  }

  // Declaration order matters from here on. pki writes its CA file into dir, cert_file needs the
  // path pki made, and server needs pki's certificate. Because server comes after device and
  // last_upgrade, it is destroyed before them, and its destructor joins the threads whose callback
  // uses both.
  dz::testing::TempDir dir;
  TestPki pki{dir.path().string()};
  dz::testing::ScopedEnv cert_file{"SSL_CERT_FILE", pki.ca_path};
  // Both spellings are emptied so that a proxy configured on the machine running the tests cannot
  // take part in a dial. Tests that want a proxy override the value in their own scope.
  dz::testing::ScopedEnv no_proxy_upper{"HTTPS_PROXY", ""};
  dz::testing::ScopedEnv no_proxy_lower{"https_proxy", ""};
  DeviceKey device;
  Upgrade last_upgrade;
  TlsWsServer server{pki, [this](const Upgrade& up) { return CheckUpgrade(up); }};
  Context ctx = Context::Background();
};

TEST_F(ConnectionTest, SignedDialCarriesMessagesBothWaysAndAnswersPings) {
  crypto::LogCapture log;
  auto conn = GetConnection("U-1", "t1", Domain(server.port()), device.private_key, ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_THAT(log.Text(), HasSubstr("serverAddr is 'wss://localhost:" +
                                    std::to_string(server.port()) + "/ws/v1/websocket'"));
  std::unique_ptr<PeerSession> peer = server.Accept();
  ASSERT_TRUE(peer);

  // The client reads on its own thread because the main thread plays the directory: it pings,
  // sends, and then blocks until the client's answer arrives.
  std::jthread reader([&] {
    auto message = (*conn)->ReadMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->type, MessageType::kText);
    EXPECT_EQ(message->data, "from directory");
    ASSERT_TRUE((*conn)->WriteMessage(MessageType::kText, "from device"));
  });
  peer->Ping();
  peer->SendText("from directory");
  EXPECT_EQ(peer->Read(), std::optional<std::string>("from device"));
  // The peer notices a pong while it is inside a read, so this check has to follow peer->Read().
  // Asked before it, the flag could still be false although the pong was on its way.
  EXPECT_TRUE(peer->GotPong());
  reader.join();

  // A read blocked on one thread ends when another thread closes.
  dz::testing::WaiterId reading;
  std::jthread blocked([&] {
    reading.Publish();
    EXPECT_FALSE((*conn)->ReadMessage());
  });
  // The close has to come after the other thread is blocked. If it came first, the read would
  // start on a closed connection and fail without showing that a waiting reader is woken.
  EXPECT_TRUE(reading.WaitUntilAsleep());
  EXPECT_TRUE((*conn)->Close());
  blocked.join();
  EXPECT_FALSE((*conn)->WriteMessage(MessageType::kText, "late"));
}

TEST_F(ConnectionTest, RefusedUpgradeFailsTheDial) {
  // A well-formed key that the server does not know. The user info matches, so this dial gets as
  // far as the signature check and fails there.
  DeviceKey other;
  crypto::LogCapture log;
  auto conn = GetConnection("U-1", "t1", Domain(server.port()), other.private_key, ctx);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("bad handshake (HTTP 401)"));
  EXPECT_THAT(log.Text(), HasSubstr("Fail to dial"));
  // The reverse case: the right key with another device id. CheckUpgrade already refuses the user
  // info, before it looks at the signature.
  auto unknown = GetConnection("U-2", "t1", Domain(server.port()), device.private_key, ctx);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("HTTP 401"));
}

TEST_F(ConnectionTest, UntrustedCertificateFailsAndAddressLiteralsVerify) {
  {
    dz::testing::TempDir other_dir;
    TestPki other(other_dir.path().string());
    // Replaces the fixture's CA file for this block alone. The dial by address at the end of the
    // test needs the fixture's CA back in force, so the override must not outlive the block.
    dz::testing::ScopedEnv untrusted("SSL_CERT_FILE", other.ca_path);
    auto conn = GetConnection("U-1", "t1", Domain(server.port()), device.private_key, ctx);
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().message(),
                HasSubstr("certificate verify failed: unable to get local issuer certificate"));
  }
  // Seen from a machine whose clock is two days behind, the certificate is
  // not valid yet: the error says so, not only that verification failed.
  {
    dz::testing::TempDir future_dir;
    // 2 * 86400 is 172800 seconds, so the server certificate starts two days from now. The CA
    // keeps its default start of an hour ago, which leaves the server certificate as the one that
    // is not valid yet.
    TestPki future(future_dir.path().string(), 2 * 86400);
    dz::testing::ScopedEnv trusted("SSL_CERT_FILE", future.ca_path);
    // This server accepts whatever upgrade reaches it, so a failed dial can be put down to the
    // certificate and not to the signature check.
    TlsWsServer tomorrow{future, [](const Upgrade&) { return 101; }};
    auto conn = GetConnection("U-1", "t1", Domain(tomorrow.port()), device.private_key, ctx);
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().message(),
                HasSubstr("certificate verify failed: certificate is not yet valid"));
  }
  // An address literal is checked against the certificate's IP entries (no SNI).
  auto by_address =
      GetConnection("U-1", "t1", Domain(server.port(), "127.0.0.1"), device.private_key, ctx);
  EXPECT_TRUE(by_address) << "127.0.0.1 is in the certificate";
  EXPECT_EQ(last_upgrade.headers["host"], "127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(ConnectionTest, DialsThroughConnectProxyUnlessNoProxySaysOtherwise) {
  ConnectProxy proxy;
  dz::testing::ScopedEnv via("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  // Only the proxy knows "directory.test".
  auto conn =
      GetConnection("U-1", "t1", Domain(server.port(), "directory.test"), device.private_key, ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  // The proxy counts a tunnel before it starts relaying bytes, and the TLS handshake needs that
  // relay. A successful dial therefore means the count is already up to date.
  EXPECT_EQ(proxy.tunnels(), 1);
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  peer->SendText("through the tunnel");
  auto message = (*conn)->ReadMessage();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "through the tunnel");
  (*conn)->Close();

  // The second entry covers two details: the space after the comma is ignored, and a leading dot
  // also matches the bare name. The client must then resolve "directory.test" itself, which fails,
  // and the tunnel count staying at 1 shows that the proxy was not asked.
  dz::testing::ScopedEnv bypass("NO_PROXY", "example.org, .directory.test");
  auto direct =
      GetConnection("U-1", "t1", Domain(server.port(), "directory.test"), device.private_key, ctx);
  EXPECT_FALSE(direct);
  EXPECT_EQ(proxy.tunnels(), 1);
}

TEST_F(ConnectionTest, SilentPortGivesUpWithinTheBoundAndOnStop) {
  SilentPort silent;
  auto start = Clock::now();
  // The TCP connect succeeds here, since the system queues connections for a listening port that
  // nobody accepts from. What runs out after 2 seconds is the wait for the TLS answer; the 30
  // second check leaves room for a slow machine.
  auto conn = GetConnection("U-1", "t1", Domain(silent.port()), device.private_key, ctx,
                            std::chrono::seconds(2));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("i/o timeout"));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

  auto [stop_ctx, stop] = Context::WithCancel(Context::Background());
  std::jthread stopper([&, stop = stop] {
    // Gives the dial time to connect and start waiting, so that the stop interrupts a wait in
    // progress. The message tells the outcomes apart: "dial cancelled" here, "i/o timeout" above.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop();
  });
  auto stopped = GetConnection("U-1", "t1", Domain(silent.port()), device.private_key, stop_ctx);
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().message(), HasSubstr("dial cancelled"));
}

TEST_F(ConnectionTest, BadPrivateKeyFailsBeforeDialling) {
  // The space and the exclamation mark are outside the Base64 alphabet. The server is up and would
  // answer, so the decode error shows that the key is examined first.
  auto conn = GetConnection("U-1", "t1", Domain(server.port()), "not base64!", ctx);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("private key decode error: "));
}

TEST(ProxyFromEnvironmentTest, Table) {
  struct Case {
    const char* proxy;
    const char* no_proxy;
    const char* host;
    const char* want;  // "host:port[+auth]", "direct" or "error"
  } cases[] = {
      {"", "", "dir.example.com", "direct"},
      {"http://proxy:3128", "", "dir.example.com", "proxy:3128"},
      {"proxy:8080", "", "dir.example.com", "proxy:8080"},
      {"http://proxy", "", "dir.example.com", "proxy:80"},
      {"http://u:p@proxy:3128", "", "dir.example.com", "proxy:3128+auth"},
      {"http://proxy:3128", "", "localhost", "direct"},
      {"http://proxy:3128", "", "127.0.0.1", "direct"},
      {"http://proxy:3128", "*", "dir.example.com", "direct"},
      {"http://proxy:3128", "example.com", "dir.example.com", "direct"},
      {"http://proxy:3128", ".example.com", "example.com", "direct"},
      {"http://proxy:3128", "*.example.com", "dir.example.com", "direct"},
      {"http://proxy:3128", "ample.com", "dir.example.com", "proxy:3128"},
      {"http://proxy:3128", "dir.example.com:80", "dir.example.com", "proxy:3128"},
      {"http://proxy:3128", "dir.example.com:443", "dir.example.com", "direct"},
      {"http://proxy:3128", "10.0.0.0/8", "10.1.2.3", "direct"},
      {"http://proxy:3128", "10.0.0.0/8", "11.1.2.3", "proxy:3128"},
      {"socks5://proxy:1080", "", "dir.example.com", "error"},
  };
  for (const auto& c : cases) {
    // Windows' variable names ignore case: the emptied spelling is set first,
    // so that the one under test holds its value there too.
    dz::testing::ScopedEnv lower("https_proxy", "");
    dz::testing::ScopedEnv upper("HTTPS_PROXY", c.proxy);
    dz::testing::ScopedEnv no_lower("no_proxy", "");
    dz::testing::ScopedEnv no_upper("NO_PROXY", c.no_proxy);
    auto proxy = ProxyFromEnvironment(c.host, "443");
    std::string got = !proxy    ? "error"
                      : !*proxy ? "direct"
                                : (*proxy)->host + ":" + (*proxy)->port +
                                      ((*proxy)->authorization.empty() ? "" : "+auth");
    EXPECT_EQ(got, c.want) << c.proxy << " / " << c.no_proxy << " / " << c.host;
  }
}

TEST(ProxyFromEnvironmentTest, PlainHttpTakesTheHttpProxy) {
  dz::testing::ScopedEnv tls_lower("https_proxy", "");  // first: see the table above
  dz::testing::ScopedEnv tls_upper("HTTPS_PROXY", "http://tls-proxy:3128");
  // For this pair the lower-case name carries the value, so the upper-case one is emptied first;
  // the https pair above is the other way round. Between them the test covers both spellings.
  dz::testing::ScopedEnv plain_upper("HTTP_PROXY", "");
  dz::testing::ScopedEnv plain_lower("http_proxy", "http://plain-proxy:8080");
  dz::testing::ScopedEnv no_upper("NO_PROXY", "");
  dz::testing::ScopedEnv no_lower("no_proxy", "mirror.example.com");
  // The scheme argument selects the variable. The same host yields plain-proxy for "http" and
  // tls-proxy for "https" while both are set.
  auto plain = ProxyFromEnvironment("packages.example.com", "80", "http");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->host + ":" + (*plain)->port, "plain-proxy:8080");
  auto tls = ProxyFromEnvironment("packages.example.com", "443", "https");
  ASSERT_TRUE(tls && *tls);
  EXPECT_EQ((*tls)->host, "tls-proxy");
  auto exempt = ProxyFromEnvironment("mirror.example.com", "80", "http");
  // The outer check keeps the two meanings of "no proxy" apart: the lookup must succeed and then
  // report that this host is exempt, not fail.
  ASSERT_TRUE(exempt);
  EXPECT_FALSE(*exempt);
}

// Addresses the HTTP client refuses before it connects anywhere.
TEST(HttpFetchTest, RefusesAddressesItCannotSendSafely) {
  // An address without a scheme is reported with empty quotes, since there is no scheme to name.
  // The raw space and the CR LF sit in the path, whereas "bad host" has its space in the host and
  // gets its own message.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://packages.example.com/a.deb", "unsupported protocol scheme \"ftp\""},
      {"packages.example.com/a.deb", "unsupported protocol scheme \"\""},
      {"https://user:pw@packages.example.com/a.deb", "credentials in the address"},
      {"https://packages.example.com/a b.deb", "invalid character in the address"},
      {"https://packages.example.com/a\r\nX-Injected: 1", "invalid character in the address"},
      {"https://bad host/a.deb", "invalid host"},
  };
  for (const auto& [url, want] : cases) {
    HttpRequest request;
    request.url = url;
    auto reply = HttpFetch(request);
    ASSERT_FALSE(reply) << url;
    EXPECT_THAT(reply.error().message(), HasSubstr(want)) << url;
    EXPECT_THAT(reply.error().message(), HasSubstr(std::string("Get \"") + url + "\": ")) << url;
  }
}

// A body cut short over TLS: a server that goes silent is given up after the
// stall limit, one that ends the connection fails the request at once.
TEST_F(ConnectionTest, HttpsBodyCutShortFailsTheFetch) {
  const std::pair<bool, const char*> cases[] = {
      {false, "i/o timeout: no progress for 1s"},
      {true, "stream truncated"},
  };
  for (const auto& [close, reason] : cases) {
    // The header promises 1048576 bytes and 102400 are sent, so the client is still waiting for
    // 946176 when the server goes quiet or hangs up. The client has made progress by then, which
    // is the situation a stall limit is for.
    CutHttpsServer cut(pki, /*length=*/1 << 20, /*sent=*/100 * 1024, close);
    HttpRequest request;
    request.url = "https://localhost:" + std::to_string(cut.port()) + "/package.deb";
    request.stall_limit = std::chrono::seconds(1);
    request.direct = true;
    auto reply = HttpFetch(request);
    ASSERT_FALSE(reply) << reason;
    // Compares the whole message, so the address prefix and the reason must be the complete text
    // with nothing added. The "1s" in the first reason comes from the stall limit set above.
    EXPECT_EQ(reply.error().message(), "Get \"" + request.url + "\": " + reason);
  }
}

// The liveness watch counts only the time a read waits. Between two reads
// (the handle loop busy with a long message) what the peer sends waits in the
// socket, pongs included, so a pause far longer than the dead limit is not
// the peer's silence.
TEST_F(ConnectionTest, ThePauseBetweenReadsIsNotSilence) {
  // Small values keep the test short while the pause stays clearly over the limit: 4 * 150 ms is
  // 600 ms, long enough for a dozen 50 ms ping intervals.
  const Liveness liveness{.ping_interval = std::chrono::milliseconds(50),
                          .dead_after = std::chrono::milliseconds(150)};
  auto conn = GetConnection("U-1", "t1", Domain(server.port()), device.private_key, ctx,
                            kHandshakeTimeout, liveness);
  ASSERT_TRUE(conn) << conn.error().message();
  std::unique_ptr<PeerSession> peer = server.Accept();
  ASSERT_TRUE(peer);
  peer->SendText("first");
  ASSERT_TRUE((*conn)->ReadMessage());
  peer->SendText("second");
  // Beast answers pings from inside a read, so the peer has to be reading during the pause for its
  // pongs to be sent. The later "done" is what lets this read return.
  std::jthread peer_reads([&] { EXPECT_EQ(peer->Read(), std::optional<std::string>("done")); });
  // The pause under test: four dead limits with no read waiting.
  std::this_thread::sleep_for(4 * liveness.dead_after);
  auto second = (*conn)->ReadMessage();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->data, "second");
  EXPECT_TRUE((*conn)->WriteMessage(MessageType::kText, "done"));
  peer_reads.join();
  EXPECT_TRUE((*conn)->Close());
}

// A message at the bound arrives whole; one byte more is refused (when its
// frame header announces it, before it is buffered) and ends the connection.
TEST_F(ConnectionTest, IncomingMessagesAreBounded) {
  auto conn = GetConnection("U-1", "t1", Domain(server.port()), device.private_key, ctx);
  ASSERT_TRUE(conn) << conn.error().message();
  std::unique_ptr<PeerSession> peer = server.Accept();
  ASSERT_TRUE(peer);

  // The send runs on its own thread because a message this large may not fit in the socket
  // buffers. On the main thread the write could then wait for a read that has not started.
  std::jthread at_bound([&] { peer->SendText(std::string(kMaxIncomingMessageSize, 'a')); });
  auto message = (*conn)->ReadMessage();
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(message->data.size(), kMaxIncomingMessageSize);
  at_bound.join();
  // Releases the first large message before the second one is sent.
  message->data = std::string();

  // The client fails the connection with a close frame, which the peer
  // answers as every WebSocket server does once its write is through.
  std::jthread over([&] {
    peer->SendText(std::string(kMaxIncomingMessageSize + 1, 'a'));
    EXPECT_FALSE(peer->Read());
  });
  auto refused = (*conn)->ReadMessage();
  ASSERT_FALSE(refused);
  // The refusal is final: a second read fails too instead of skipping the oversized message and
  // going on with the next.
  EXPECT_FALSE((*conn)->ReadMessage());
  EXPECT_TRUE((*conn)->Close());
}

// The conversation over a real connection: the directory's messages reach the
// handler, answers go out, and a binary message ends the session.
TEST_F(ConnectionTest, ConversationOverRealConnection) {
  // Sends the payload it receives back as a "deviceStatus" message. It keeps a reference to the
  // conversation, which in turn holds the handler through its route map, so the conversation has
  // to be the longer-lived of the two.
  struct Echo : MessageHandlerInterface {
    explicit Echo(Conversation& c) : conversation(c) {}
    void Handle(std::string_view payload) override {
      (void)conversation.BufferResponse("deviceStatus", OrderedJson::parse(payload));
    }
    Conversation& conversation;
  };
  crypto::LogCapture log;
  Conversation conversation;
  conversation.SetRouteMap({{"notifyDevice", std::make_shared<Echo>(conversation)}});
  auto conn = GetConnection("U-1", "t1", Domain(server.port()), device.private_key, ctx);
  ASSERT_TRUE(conn);
  auto peer = server.Accept();
  ASSERT_TRUE(peer);
  conversation.Arm(*conn);
  // Run blocks for as long as the session lasts. The routes and the connection are therefore set
  // before this thread starts, and the main thread is left free to play the directory.
  std::jthread run([&] { conversation.Run(); });

  // The unknown channel goes first on purpose. Messages are handled in order, so once the answer
  // to the second has arrived, the log line about the first must already be there.
  peer->SendText(R"({"channel":"unknownThing","data":1})");
  peer->SendText(R"({"channel":"notifyDevice","data":{"action":"a<b"}})");
  EXPECT_EQ(peer->Read(), std::optional<std::string>(
                              R"({"channel":"deviceStatus","data":{"action":"a\u003cb"}})"));
  EXPECT_THAT(log.Text(), HasSubstr("Unknown message 'unknownThing'"));
  peer->SendBinary("\x01\x02");
  run.join();  // the read loop failed and aborted the others
  EXPECT_THAT(log.Text(), HasSubstr("Fail to get text message"));
  (*conn)->Close();
}

}  // namespace
}  // namespace dz::websocket
