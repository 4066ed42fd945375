// The directory emulator, from the outside: the real binary on loopback,
// spoken to over TLS and through its admin interface.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>

#include <csignal>

#include <fmt/format.h>

#include "lib/crypto/encoding.h"
#include "lib/srp/password.h"
#include "lib/srp/srp.h"
#include "signing/rsa.h"
#include "signing/signature.h"
#include "tests/support/emulator.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/ws_client.h"
#include "tools/directory_emulator/admin_client.h"
#include "tools/directory_emulator/certs.h"

namespace dz::testing {
namespace {

// Both halves of one RSA key: the private text goes to the signing code, and the PEM is what the
// tests register with the emulator, so a signature verifies only if both come from the same call.
struct DeviceKey {
  std::string private_text;  // Base64 PKCS #1 DER, as the agent keeps it
  std::string public_pem;
};

DeviceKey NewDeviceKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free. For an RSA key this call writes the PKCS #1 form.
  int len = i2d_PrivateKey(key, &der);
  DeviceKey out;
  // The length is passed explicitly because DER is binary and may contain zero bytes.
  out.private_text = crypto::Base64Encode(
      std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* pem = nullptr;
  long pem_len = BIO_get_mem_data(bio, &pem);
  // The pointer refers to memory the BIO owns, so the text has to be copied out before BIO_free.
  out.public_pem.assign(pem, static_cast<size_t>(pem_len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

// Builds the user-info header: Base64 of a small JSON object such as
// {"tenant":"acme","role":"device","uuid":"..."}. The values are pasted in without JSON escaping,
// so callers must pass text free of quotes and backslashes.
std::string UserInfoHeader(std::string_view tenant, std::string_view uuid,
                           std::string_view role = "device") {
  return crypto::Base64Encode(
      fmt::format(R"({{"tenant":"{}","role":"{}","uuid":"{}"}})", tenant, role, uuid));
}

// A signing failure becomes an empty string instead of a test failure here; it would surface
// later, as an upgrade that does not return 101.
std::string Sign(const DeviceKey& key, std::string_view text) {
  auto sig = signing::RsaSignWithSha256(key.private_text, text);
  return sig ? crypto::Base64Encode(*sig) : "";
}

// The agent's handshake signature: over the sign string of its request.
std::string HandshakeSignature(const DeviceKey& key) {
  // The request holds only method, path and host, with no tenant, uuid or other per-connection
  // value. One signature therefore fits every device registered with the same key, and the device
  // is named solely by the user-info header.
  signing::Request req{"GET", "/ws/v1/websocket", "localhost", {}, nullptr};
  auto text = signing::GetSignString(req);
  return text ? Sign(key, *text) : "";
}

constexpr char kTenant[] = "acme";
constexpr char kUuid[] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Base64 of 44 bytes: stands in for a master key sealed for the device.
constexpr char kMetaKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKis=";

// GoogleTest builds a new fixture for each test, so each one starts with its own key, its own
// emulator and exactly one registered device, which is not yet connected. Tests drive the emulator
// from two sides: dir_ calls the admin interface, while a WsClient plays the device.
class DirectoryEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT macros cannot be used in a constructor, so the outcome of the start is checked here.
    // A fatal failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(dir_.started());
    // Registers the public half of key_; without it the handshake signed in Connected() would be
    // refused. No status is given, and the first test relies on the device then being "staged".
    auto r = dir_.Post("/v1/devices", {{"tenant", kTenant},
                                       {"uuid", kUuid},
                                       {"public_key", key_.public_pem},
                                       {"meta_key", kMetaKey}});
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // A connection with the device's signed handshake, upgraded.
  std::unique_ptr<WsClient> Connected() {
    auto c = WsClient::Connect(dir_.port(), dir_.ca_file().string());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    // Null is returned only when the connection itself fails. A refused upgrade is reported as a
    // failure but still hands back the client, so a non-null result alone does not prove the
    // upgrade worked.
    if (!c) return nullptr;
    auto status = (*c)->Upgrade({{"Z-Aruz-Signature", HandshakeSignature(key_)},
                                 {"Z-Aruz-User-Info", UserInfoHeader(kTenant, kUuid)}});
    EXPECT_EQ(status.value_or(0), 101);
    return std::move(*c);
  }

  // Reads one message and parses it without exceptions. A failed read is reported and yields a
  // null value; indexing that gives null again, so the caller's comparison fails instead of the
  // test crashing.
  static Json Read(WsClient& c) {
    auto text = c.ReadText();
    EXPECT_TRUE(text) << (text ? "" : text.error().message());
    return text ? Json::parse(*text, nullptr, false) : Json();
  }

  DeviceKey key_ = NewDeviceKey();
  Emulator dir_;
};

TEST_F(DirectoryEmulatorTest, SignedDeviceIsAnsweredAndRecorded) {
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"channel":"deviceStatus","data":{}})"));
  EXPECT_EQ(Read(*c), Json::parse(R"({"channel":"deviceStatus","data":{"status":"staged"}})"));
  ASSERT_TRUE(c->SendText(R"({"channel":"deviceMetaKey","data":{}})"));
  EXPECT_EQ(Read(*c), Json::parse(fmt::format(
                          R"({{"channel":"deviceMetaKey","data":{{"key":"{}"}}}})", kMetaKey)));

  // The change is made through the admin interface while the device stays connected; the next
  // status request on the same connection has to see it.
  auto updated = dir_.Put(fmt::format("/v1/devices/{}/status", kUuid), {{"status", "updated"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  ASSERT_TRUE(c->SendText(R"({"channel":"deviceStatus","data":{}})"));
  EXPECT_EQ(Read(*c)["data"]["status"], "updated");

  // Neither message is followed by a read, so the test waits on the emulator's record instead.
  // systemInfo is sent first: once the later log message is on record, the system info is expected
  // to have been taken in too, and needs no wait of its own.
  ASSERT_TRUE(c->SendText(R"({"channel":"systemInfo","data":{"hostname":"pc-1"}})"));
  ASSERT_TRUE(c->SendText(R"({"channel":"log","data":[{"level":"info","event":"x"}]})"));
  auto log = dir_.WaitForRecord(kUuid, "log");
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)["data"][0]["event"], "x");
  Json device = dir_.Device(kUuid);
  EXPECT_EQ(device["connected"], true);
  EXPECT_EQ(device["system_info"]["hostname"], "pc-1");

  // The admin sends any envelope to the connected device.
  auto sent = dir_.Post(fmt::format("/v1/devices/{}/messages", kUuid),
                        {{"channel", "notifyDevice"}, {"data", {{"action", "approve"}}}});
  EXPECT_EQ(sent.status, 202) << sent.body;
  EXPECT_EQ(Read(*c), Json::parse(R"({"channel":"notifyDevice","data":{"action":"approve"}})"));

  EXPECT_EQ(dir_.Post(fmt::format("/v1/devices/{}/disconnect", kUuid), Json::object()).status, 202);
  // The 202 only acknowledges the order to disconnect; the failing read shows that the connection
  // really ended.
  EXPECT_FALSE(c->ReadText());
  // The client's end is dropped before waiting for the emulator to report the device as
  // disconnected.
  c.reset();
  EXPECT_TRUE(dir_.WaitConnected(kUuid, false));
}

TEST_F(DirectoryEmulatorTest, RefusesUpgradesThatDoNotProveTheDevice) {
  // This key is well formed but was not registered, so its signature fails on ownership and not on
  // format.
  DeviceKey other = NewDeviceKey();
  // Apart from the first and last rows, each case spoils one thing in an otherwise valid
  // handshake. The signature does not cover the user-info header, so the rows with another uuid,
  // tenant or role carry a correct signature and must be refused for what the header claims.
  struct Case {
    const char* name;
    HeaderList headers;
  } cases[] = {
      {"no headers", {}},
      {"signed by another key",
       {{"Z-Aruz-Signature", HandshakeSignature(other)},
        {"Z-Aruz-User-Info", UserInfoHeader(kTenant, kUuid)}}},
      {"sign string without its two trailing spaces",
       {{"Z-Aruz-Signature", Sign(key_, "GET /ws/v1/websocket")},
        {"Z-Aruz-User-Info", UserInfoHeader(kTenant, kUuid)}}},
      {"unknown device",
       {{"Z-Aruz-Signature", HandshakeSignature(key_)},
        {"Z-Aruz-User-Info", UserInfoHeader(kTenant, "11111111-2222-3333-4444-555555555555")}}},
      {"other tenant",
       {{"Z-Aruz-Signature", HandshakeSignature(key_)},
        {"Z-Aruz-User-Info", UserInfoHeader("other", kUuid)}}},
      {"not a device",
       {{"Z-Aruz-Signature", HandshakeSignature(key_)},
        {"Z-Aruz-User-Info", UserInfoHeader(kTenant, kUuid, "user")}}},
      {"garbage", {{"Z-Aruz-Signature", "%%%"}, {"Z-Aruz-User-Info", "not base64 at all"}}},
  };
  for (const Case& c : cases) {
    auto client = WsClient::Connect(dir_.port(), dir_.ca_file().string());
    ASSERT_TRUE(client) << c.name;
    // A missing reply counts as 0, so a connection that is merely dropped fails the check: the
    // refusal has to be a real 401.
    EXPECT_EQ((*client)->Upgrade(c.headers).value_or(0), 401) << c.name;
  }
  // Refused upgrades must not be counted as connections, which is why this check comes before the
  // successful one below.
  EXPECT_EQ(dir_.Device(kUuid)["connections"], 0);
  // Still serving.
  EXPECT_TRUE(Connected());
}

// v = g^x mod N of the sign-in group, x from the password scheme.
bool VerifierMatches(const Json& user, std::string_view password) {
  std::string salt_bytes;
  std::string salt_hex = user.value("salt", "");
  // Two hex digits make one byte, so "0a1b" becomes 0x0a, 0x1b. The bound i + 1 < size leaves out
  // an odd last digit instead of reading past the end.
  for (size_t i = 0; i + 1 < salt_hex.size(); i += 2) {
    salt_bytes.push_back(static_cast<char>(std::stoi(salt_hex.substr(i, 2), nullptr, 16)));
  }
  // Hash type and parameters come from the user record itself, so the check holds for whichever
  // parameters the emulator reports, as long as they are the ones it used.
  auto x = srp::PasswordX(
      user.value("hash_type", ""), user.value("hash_meta", ""), password,
      std::span(reinterpret_cast<const uint8_t*>(salt_bytes.data()), salt_bytes.size()));
  if (!x) return false;
  const srp::Group* group = srp::GetGroup(srp::kSignInGroupId);
  srp::BigNum v, expected;
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(v.get(), group->g.get(), x->get(), group->n.get(), ctx);
  BN_CTX_free(ctx);
  // The comparison is between numbers, not hex strings, so letter case or leading zeros in the
  // verifier text do not matter. The salt must also be exactly 16 bytes, that is 32 hex digits.
  return srp::BigNum::ParseHex(user.value("verifier", ""), expected) && v == expected &&
         salt_bytes.size() == 16;
}

TEST_F(DirectoryEmulatorTest, AnswersUserQueriesFromItsUsers) {
  // The light Argon2 parameters keep hashing quick, and also differ from the defaults seen later
  // in this test, which shows that given parameters are honoured.
  auto alice = dir_.Put("/v1/users/alice", {{"password", "alice-pw"},
                                            {"user_id", "u-1"},
                                            {"display_name", "Alice <A> & Co"},
                                            {"privilege", "admin"},
                                            {"hash_meta", "m=1024,t=1,p=1"}});
  ASSERT_EQ(alice.status, 201) << alice.body;
  EXPECT_EQ(alice.json["hash_type"], "argon2id");
  EXPECT_EQ(alice.json["hash_meta"], "m=1024,t=1,p=1");
  EXPECT_TRUE(VerifierMatches(alice.json, "alice-pw"));
  // A password differing only in letter case must not match; this also shows that the helper can
  // say no.
  EXPECT_FALSE(VerifierMatches(alice.json, "alice-PW"));
  ASSERT_EQ(dir_.Put("/v1/users/bob", {{"password", "b"}, {"forbidden", true}}).status, 201);
  ASSERT_EQ(dir_.Put("/v1/users/carol", {{"password", "c"}, {"license", false}}).status, 201);

  auto c = Connected();
  ASSERT_TRUE(c);
  // Four ids, one for each outcome: "ALICE" finds alice despite the case, bob is forbidden, carol
  // is returned without a licence, and nobody does not exist. Hence two users, one forbidden and
  // one not found in the answer.
  ASSERT_TRUE(c->SendText(
      R"({"channel":"user","data":{"users":[{"id":"ALICE","version":0},{"id":"bob","version":0},)"
      R"({"id":"carol","version":0},{"id":"nobody","version":0}],"idType":"Username"}})"));
  // Read as raw text, since parsing would turn the escapes back into plain characters and hide
  // what was sent.
  auto text = c->ReadText();
  ASSERT_TRUE(text);
  // The directory's own form: every key, in order, with the HTML-safe escapes.
  EXPECT_NE(text->find(R"("displayName":"Alice \u003cA\u003e \u0026 Co")"), std::string::npos)
      << *text;
  Json answer = Json::parse(*text);
  EXPECT_EQ(answer["channel"], "user");
  Json data = answer["data"];
  EXPECT_EQ(data["notFound"], Json::array({"nobody"}));
  EXPECT_EQ(data["forbidden"], Json::array({"bob"}));
  EXPECT_EQ(data["idType"], "Username");
  ASSERT_EQ(data["users"].size(), 2u);
  EXPECT_EQ(data["users"][0]["id"], "u-1");
  EXPECT_EQ(data["users"][0]["privilege"], "admin");
  EXPECT_EQ(data["users"][0]["srpVerifier"], alice.json["verifier"]);
  // The request that created alice gave no licence field, so this pins the default; carol below
  // has it switched off explicitly.
  EXPECT_EQ(data["users"][0]["license"], true);
  EXPECT_EQ(data["users"][1]["username"], "carol");
  EXPECT_EQ(data["users"][1]["license"], false);

  // With idType "ID" the lookup goes by user_id, so "u-1" leads back to alice.
  ASSERT_TRUE(c->SendText(
      R"({"channel":"user","data":{"users":[{"id":"u-1","version":1}],"idType":"ID"}})"));
  EXPECT_EQ(Read(*c)["data"]["users"][0]["username"], "alice");

  // An update without a password keeps the verifier; each change is a new version.
  auto renamed = dir_.Put("/v1/users/alice", {{"display_name", "Alice B"}});
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json["verifier"], alice.json["verifier"]);
  EXPECT_EQ(renamed.json["version"], alice.json["version"].get<int64_t>() + 1);
  // A new password brings a new salt. As this request names no hash_meta, the parameters become
  // the defaults; the earlier m=1024 setting is not carried over.
  auto repassworded = dir_.Put("/v1/users/alice", {{"password", "new"}});
  EXPECT_NE(repassworded.json["salt"], alice.json["salt"]);
  EXPECT_EQ(repassworded.json["hash_meta"], "m=65536,t=3,p=1");

  ASSERT_EQ(dir_.Delete("/v1/users/ALICE").status, 200);
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"answer_users", false}}).status, 200);
  ASSERT_TRUE(c->SendText(
      R"({"channel":"user","data":{"users":[{"id":"alice","version":0}],"idType":"Username"}})"));
  // Silence cannot be observed directly without a timeout, so a status request follows the user
  // query. If its answer is the first to arrive, the query was left unanswered.
  ASSERT_TRUE(c->SendText(R"({"channel":"deviceStatus","data":{}})"));
  EXPECT_EQ(Read(*c)["channel"], "deviceStatus");
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"answer_users", true}}).status, 200);
  ASSERT_TRUE(c->SendText(
      R"({"channel":"user","data":{"users":[{"id":"alice","version":0}],"idType":"Username"}})"));
  EXPECT_EQ(Read(*c)["data"]["notFound"], Json::array({"alice"}));
}

TEST_F(DirectoryEmulatorTest, ClientThatDoesNotTrustItsCaRefusesIt) {
  TempDir other;
  // Creates a second, unrelated CA in its own directory, so the client trusts a valid certificate
  // that did not issue the emulator's.
  auto other_ca = emulator::EnsureCertificates(other.path());
  ASSERT_TRUE(other_ca);
  auto c = WsClient::Connect(dir_.port(), other_ca->ca_cert.string());
  ASSERT_FALSE(c);
  // The reason is checked as well, because a refused port or another TLS error would make Connect
  // fail too.
  EXPECT_NE(c.error().message().find("unable to get local issuer certificate"), std::string::npos)
      << c.error().message();
}

TEST_F(DirectoryEmulatorTest, BehaviourMakesItSilentOrAbsent) {
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"answer_status", false}}).status, 200);
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"channel":"deviceStatus","data":{}})"));
  ASSERT_TRUE(c->SendText(R"({"channel":"deviceMetaKey","data":{}})"));
  // The status request went unanswered: the first answer is the key's.
  EXPECT_EQ(Read(*c)["channel"], "deviceMetaKey");

  // The two refusals act at different stages: "reject" lets the connection be made and answers the
  // upgrade with 503, while "close" already makes Connect fail. The admin interface keeps
  // answering in both cases.
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"refuse", "reject"}}).status, 200);
  auto rejected = WsClient::Connect(dir_.port(), dir_.ca_file().string());
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)
                ->Upgrade({{"Z-Aruz-Signature", HandshakeSignature(key_)},
                           {"Z-Aruz-User-Info", UserInfoHeader(kTenant, kUuid)}})
                .value_or(0),
            503);
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"refuse", "close"}}).status, 200);
  EXPECT_FALSE(WsClient::Connect(dir_.port(), dir_.ca_file().string()));

  auto bad = dir_.Put("/v1/behaviour", {{"refuse", "sometimes"}});
  EXPECT_EQ(bad.status, 400);
  // A rejected value must leave the former setting in place.
  EXPECT_EQ(dir_.Get("/v1/behaviour").json["refuse"], "close");
}

TEST_F(DirectoryEmulatorTest, PublishesFilesOverHttps) {
  std::string content(200000, '\0');
  // As 7 is odd, i * 7 modulo 256 runs through all 256 byte values before repeating (index 37
  // gives 259, stored as 3). The file thus contains zero bytes and line ends that text handling
  // would damage.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto put = emulator::AdminRequest(dir_.admin_url(), "PUT", "/v1/files/agent-1.0.1.deb", content);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 201) << put->body;
  std::string base = fmt::format("https://localhost:{}/files/", dir_.port());
  auto got = emulator::HttpsGet(base + "agent-1.0.1.deb", dir_.ca_file().string());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 200,000 bytes of binary.
  EXPECT_TRUE(got->body == content);
  EXPECT_EQ(emulator::HttpsGet(base + "missing.deb", dir_.ca_file().string())->status, 404);
  // %2F decodes to a slash, making the name "../state.json"; it must be answered like a missing
  // file and not lead out of the published directory.
  EXPECT_EQ(emulator::HttpsGet(base + "..%2Fstate.json", dir_.ca_file().string())->status, 404);
  EXPECT_EQ(dir_.Call("PUT", "/v1/files/.hidden", "x").status, 400);
}

TEST_F(DirectoryEmulatorTest, BadInputIsRefusedAndNothingBreaks) {
  // The rows tell three refusals apart: 400 for malformed input, 404 for an unknown target, and
  // 409 for a sound message to a known device that is not connected. An envelope without a channel
  // gets 400 although the device is offline too, so the form is judged before the connection.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    long status;
  } cases[] = {
      {"POST", "/v1/devices", "{not json", 400},
      {"POST", "/v1/devices", "[]", 400},
      {"POST", "/v1/devices", R"({"tenant":"t","uuid":"../../etc","public_key":"x","meta_key":""})",
       400},
      {"POST", "/v1/devices",
       R"({"tenant":"t","uuid":"u1","public_key":"not a key","meta_key":""})", 400},
      {"POST", "/v1/devices", R"({"tenant":7,"uuid":"u1"})", 400},
      {"PUT", "/v1/devices/nobody/status", R"({"status":"updated"})", 404},
      {"PUT", fmt::format("/v1/devices/{}/status", kUuid), R"({"status":3})", 400},
      {"POST", fmt::format("/v1/devices/{}/messages", kUuid), R"({"channel":"x"})", 409},
      {"POST", fmt::format("/v1/devices/{}/messages", kUuid), R"({"data":{}})", 400},
      {"PUT", "/v1/users/alice", R"({"license":true})", 400},
      {"PUT", "/v1/users/alice", R"({"password":"pw","hash_meta":"m=1"})", 400},
      {"PUT", "/v1/behaviour", R"({"delay_ms":-5})", 400},
      {"GET", "/v1/devices?since=x", "", 400},
      {"GET", "/nowhere", "", 404},
      {"DELETE", "/v1/users/nobody", "", 404},
  };
  for (const Case& c : cases) {
    auto r = emulator::AdminRequest(dir_.admin_url(), c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
  }

  // A device that sends junk is recorded, and one that sends too much is cut off.
  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText("not json"));
  ASSERT_TRUE(c->SendText(R"({"channel":"deviceStatus","data":{}})"));
  // An answer on the same connection shows that one unparsable message does not end it.
  EXPECT_EQ(Read(*c)["channel"], "deviceStatus");
  (void)c->SendText(std::string(2u << 20, 'x'));  // may fail: the emulator hangs up
  // The message above is 2 << 20, or 2,097,152 bytes. Whether or not the send succeeds, the read
  // must fail because the emulator closes the connection.
  EXPECT_FALSE(c->ReadText());
  Json device = dir_.Device(kUuid);
  ASSERT_GE(device["received"].size(), 1u);
  EXPECT_EQ(device["received"][0]["invalid"], "not json");
  EXPECT_TRUE(Connected());
}

TEST_F(DirectoryEmulatorTest, UserNamesInThePathArePercentDecoded) {
  // Decoding yields bytes that must then be valid UTF-8. C5 BF gives the bits 00101 111111, which
  // is U+017F. C0 AF would give 2F, a slash in a longer form than allowed; ED A0 80 would be
  // U+D800 and F4 90 80 80 would be U+110000, neither of which UTF-8 may encode.
  struct Case {
    std::string path;  // after /v1/users/
    long status;
    std::string name;  // the user created, for 201
  } cases[] = {
      {"gue%C5%BFt", 201, "gue\u017ft"},  // LATIN SMALL LETTER LONG S
      {"gue%c5%bft2", 201, "gue\u017ft2"},
      {"a%2Fb%20c", 201, "a/b c"},  // reserved characters inside one segment
      {"%61nna", 201, "anna"},
      {"bad%G1", 400, ""},
      {"bad%C", 400, ""},  // truncated
      {"bad%", 400, ""},
      {"bad%00nul", 400, ""},
      {"bad%FF", 400, ""},           // not UTF-8
      {"bad%C0%AF", 400, ""},        // overlong "/"
      {"bad%ED%A0%80", 400, ""},     // a surrogate
      {"bad%F4%90%80%80", 400, ""},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    auto r = emulator::AdminRequest(dir_.admin_url(), "PUT", "/v1/users/" + c.path,
                                    R"({"password":"pw","hash_meta":"m=64,t=1,p=1"})");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    if (c.status != 201) continue;
    Json user = Json::parse(r->body, nullptr, false);
    EXPECT_EQ(user.value("username", ""), c.name) << r->body;
  }
  Json users = dir_.Get("/v1/users").json;
  ASSERT_TRUE(users.is_array());
  // The four users are the four rows expecting 201, as a new emulator starts with none.
  EXPECT_EQ(users.size(), 4u) << users.dump() << ": a refused name creates nobody";

  // The device asks for the decoded name and gets the user.
  auto conn = Connected();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->SendText(
      R"({"channel":"user","data":{"users":[{"id":"gue\u017ft","version":0}],"idType":"Username"}})"));
  Json data = Read(*conn)["data"];
  ASSERT_EQ(data["users"].size(), 1u) << data.dump();
  EXPECT_EQ(data["users"][0]["username"], "gue\u017ft");

  EXPECT_EQ(dir_.Delete("/v1/users/gue%C5%BFt").status, 200);
  // Deleting the same name again gives 404, while a cut-off escape gives 400: the path is decoded
  // before the user is looked up.
  EXPECT_EQ(dir_.Delete("/v1/users/gue%C5%BFt").status, 404);
  EXPECT_EQ(dir_.Delete("/v1/users/gue%C5").status, 400);
}

TEST_F(DirectoryEmulatorTest, StateSurvivesARestart) {
  {
    auto c = Connected();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendText(R"({"channel":"systemStatus","data":{"uptime":5}})"));
    // Waits until the message is on record, because the emulator is stopped later and the restart
    // check depends on it. The inner scope then closes the connection.
    ASSERT_TRUE(dir_.WaitForRecord(kUuid, "systemStatus"));
  }
  ASSERT_EQ(dir_.Put(fmt::format("/v1/devices/{}/status", kUuid), {{"status", "updated"}}).status,
            200);
  ASSERT_EQ(dir_.Put("/v1/users/alice", {{"password", "pw"}, {"display_name", "Alice A"}}).status,
            201);
  ASSERT_EQ(dir_.Put("/v1/behaviour", {{"answer_status", false}}).status, 200);
  std::string ca_before = ReadText(dir_.ca_file());

  ASSERT_TRUE(dir_.Stop());
  // A hand-edited record and a line torn by a crash do not stop it.
  std::filesystem::path received = dir_.state_dir() / "received" / (std::string(kUuid) + ".jsonl");
  // Appended while the emulator is stopped, so nothing else writes to the file. The first line is
  // valid JSON with fields of the wrong type; the second breaks off mid-key and has no newline.
  WriteText(received, ReadText(received) + "{\"seq\":\"x\",\"channel\":7}\n{\"seq\":9,\"chan");
  ASSERT_TRUE(dir_.Start());
  // The CA must be reused: a new one would break every client that already trusts the old file.
  EXPECT_EQ(ReadText(dir_.ca_file()), ca_before);
  Json device = dir_.Device(kUuid);
  EXPECT_EQ(device["status"], "updated");
  EXPECT_EQ(device["meta_key"], kMetaKey);
  EXPECT_EQ(device["system_status"]["uptime"], 5);
  Json users = dir_.Get("/v1/users").json;
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["display_name"], "Alice A");
  // Behaviour is a test's setting for one run, not state.
  EXPECT_EQ(dir_.Get("/v1/behaviour").json["answer_status"], true);

  auto c = Connected();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendText(R"({"channel":"deviceStatus","data":{}})"));
  EXPECT_EQ(Read(*c)["data"]["status"], "updated");
  // Sequence numbers go on after the recorded ones.
  auto again = dir_.WaitForRecord(kUuid, "deviceStatus");
  ASSERT_TRUE(again);
  // This is the first message of the new run, so a count that started over at 0 or 1 would fail
  // here.
  EXPECT_GT((*again)["seq"], 1);
}

// What a thousand agents do to the emulator, made cheap: a thousand devices
// (one key shared, so the test makes one), each with its own signed
// connection, and floods under way on some while the emulator is stopped.
// Done with SIGTERM and SIGINT: it must exit cleanly each time, and the
// journal keeps every device's connection count across the stops.
TEST_F(DirectoryEmulatorTest, StopsCleanlyWithAThousandDevicesConnected) {
#ifdef DZ_TEST_SANITIZED
  constexpr int kDevices = 250;
#else
  constexpr int kDevices = 1000;
#endif
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Each client takes a descriptor in this process, and the usual soft limit may be too low for
  // them. A process may raise its soft limit up to the hard one without privileges.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  // Asks for 100 descriptors beyond the fleet, so 1100 for a thousand devices, to leave room for
  // files, pipes and admin calls.
  ASSERT_GE(limit.rlim_cur, rlim_t{kDevices + 100}) << "the hard limit leaves no room";
  auto uuid_of = [](int i) { return fmt::format("fleet-{:04}", i); };
  for (int i = 0; i < kDevices; ++i) {
    auto r = dir_.Post("/v1/devices", {{"tenant", kTenant},
                                       {"uuid", uuid_of(i)},
                                       {"public_key", key_.public_pem},
                                       {"meta_key", kMetaKey}});
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // Signed once and reused: the signature covers nothing specific to a device, and all of them
  // share key_.
  const std::string signature = HandshakeSignature(key_);
  for (int round = 1; round <= 2; ++round) {
    const int signal = round == 1 ? SIGTERM : SIGINT;
    SCOPED_TRACE(round == 1 ? "SIGTERM" : "SIGINT");
    // Holds the clients so that the connections stay open until the emulator has stopped.
    std::vector<std::unique_ptr<WsClient>> fleet;
    for (int i = 0; i < kDevices; ++i) {
      auto c = WsClient::Connect(dir_.port(), dir_.ca_file().string());
      ASSERT_TRUE(c) << i << ": " << c.error().message();
      auto status = (*c)->Upgrade({{"Z-Aruz-Signature", signature},
                                   {"Z-Aruz-User-Info", UserInfoHeader(kTenant, uuid_of(i))}});
      ASSERT_EQ(status.value_or(0), 101) << i;
      fleet.push_back(std::move(*c));
    }
    Json devices = dir_.Get("/v1/devices").json;
    int connected = 0;
    for (const Json& d : devices) connected += d["connected"] == true ? 1 : 0;
    EXPECT_EQ(connected, kDevices);
    // Floods every hundredth device: ten of 1000 (0, 100 up to 900), or three of 250. The clients
    // do not read, and a million messages each keeps the sending busy when the signal arrives.
    for (int i = 0; i < kDevices; i += 100) {
      auto flood = dir_.Post(fmt::format("/v1/devices/{}/flood", uuid_of(i)),
                             {{"kind", "unknown_channel"}, {"count", 1000000}});
      ASSERT_EQ(flood.status, 202) << flood.body;
    }
    ASSERT_TRUE(dir_.Stop(signal)) << dir_.output();
    // The clients go only after Stop has succeeded, so the emulator has to end with live
    // connections and cannot rely on its peers leaving first.
    fleet.clear();
    ASSERT_TRUE(dir_.Start());
    // Asked after the restart, so the number comes from stored state: 1 after the first round, 2
    // after the second. A count lost in a stop would leave the second round at 1.
    EXPECT_EQ(dir_.Device(uuid_of(kDevices - 1))["connections"], round);
  }
}

}  // namespace
}  // namespace dz::testing
