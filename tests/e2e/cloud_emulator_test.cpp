// The real agent against the directory emulator: provisioned and enrolled
// with dedeza-zivodez-ctl, connected over TLS with the signed handshake,
// nothing faked but the directory.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/crypto/encoding.h"
#include "lib/crypto/keys.h"
#include "lib/db/random_db.h"
#include "lib/service/keys.h"
#include "lib/websocket/dial.h"
#include "tests/support/emulator.h"
#include "tests/support/fake_root.h"
#include "tests/support/redial_log.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::e2e {
namespace {

using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::Subprocess;
using dz::testing::WriteText;
using ::testing::HasSubstr;

// Runs the built ctl tool and agent as child processes against a directory emulator, with a fake
// system root and a scratch data folder standing in for the machine. SetUp provisions and enrols
// the device, which yields the uuid that the admin calls need. A test then sets the directory's
// answers, calls StartAgent with a local status, and follows the agent through its log, its status
// file and the records the emulator received. Directory settings that should shape the first
// connection have to be made before StartAgent.
class CloudEmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without an
    // emulator or an enrolled device.
    ASSERT_TRUE(directory_.started());
    // The ctl child gets this root through Env(), so the machine's identity has to be in place
    // before provisioning.
    machine_.VirtualMachine("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "SERIAL-1");
    ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", directory_.domain(), "--enrol",
                   directory_.admin_url()}),
              0)
        << ReadText(folder_.root() / "ctl.out");
    // The uuid is taken from the signature file left by provisioning, not rebuilt from the literal
    // above, so admin requests address the device under the id it was given.
    Json signature = Json::parse(ReadText(folder_.Path("device_signature")));
    uuid_ = signature["bios_uuid"].get<std::string>();
  }
  // Callers pass only the arguments, as the binary's path is put in front. A run that gives no
  // exit code within 60 s returns -1, which fails a comparison with 0 just as a failed run does.
  int Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), (BinaryDir() / "tools/ctl/dedeza-zivodez-ctl").string());
    Subprocess ctl(args, Env(), folder_.root() / "ctl.out");
    return ctl.Wait(60s).value_or(-1);
  }
  std::map<std::string, std::string> Env() const {
    return {{"PROGRAMDATA", folder_.root().string()},
            {"DZ_SYSTEM_ROOT", machine_.root()},
            {"DZ_SOCKET_PATH", (folder_.root() / "agent.sock").string()},
            {"SSL_CERT_FILE", directory_.ca_file().string()},
            {"HTTPS_PROXY", ""},
            {"https_proxy", ""}};
  }
  // The status file is written before the launch, so it is the state the agent starts from.
  // Status() reads the same file, so waiting for the value passed here proves nothing about the
  // agent.
  std::unique_ptr<Subprocess> StartAgent(const std::string& status) {
    WriteText(folder_.Path("device_status"), status);
    return std::make_unique<Subprocess>(
        std::vector<std::string>{(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
        folder_.root() / "agent.out");
  }
  // The exit code after SIGTERM; -1 means none came within 15 s.
  int StopAgent(Subprocess& agent) {
    agent.Signal(SIGTERM);
    return agent.Wait(15s).value_or(-1);
  }
  std::string Log() const { return ReadText(folder_.Path("log/service.log")); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // Each poll searches the whole log from its beginning, so a text logged earlier in the test
  // matches at once. Wait for a line that only the awaited step can write.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    return Eventually([&] { return LogHas(text); }, limit);
  }
  std::string Status() const { return ReadText(folder_.Path("device_status")); }
  // Status 202 says that the directory accepted the message, not that the agent has handled it.
  // Callers therefore wait for an effect in the log or the status file.
  void Notify(const Json& envelope) {
    auto reply = directory_.Post("/v1/devices/" + uuid_ + "/messages", envelope);
    ASSERT_EQ(reply.status, 202) << reply.body;
  }
  // Adds one for each matching record: with deviceMetaKey, deviceStatus, deviceStatus received,
  // Count("deviceStatus") is 2.
  int Count(std::string_view channel) const {
    Json device = directory_.Device(uuid_);
    int n = 0;
    for (const Json& record : device["received"]) n += record["channel"] == channel;
    return n;
  }

  // The agent is a local of the test body, so it is destroyed before these members, and its
  // folders and directory outlive it.
  testing::Emulator directory_;
  testing::FakeRoot machine_;
  testing::ScratchDataFolder folder_;
  std::string uuid_;
};

TEST_F(CloudEmulatorTest, StagedDeviceGetsKeyAndIsApprovedThroughNotification) {
  auto started = std::chrono::steady_clock::now();
  auto agent = StartAgent("staged");
  ASSERT_TRUE(WaitLog("Verifier db ready")) << Log();
  // A figure for the notes, never an assertion.
  RecordProperty("start_to_verifier_ready_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
  EXPECT_TRUE(LogHas("master key ready"));
  ASSERT_TRUE(directory_.WaitConnected(uuid_));
  ASSERT_TRUE(directory_.WaitForRecord(uuid_, "deviceStatus"));
  // Counted only once a deviceStatus record has arrived, by which time the key request is expected
  // to have been made, exactly once.
  EXPECT_EQ(Count("deviceMetaKey"), 1);

  // The directory approves: the handler closes, the agent reconnects at once.
  ASSERT_EQ(directory_.Put("/v1/devices/" + uuid_ + "/status", {{"status", "updated"}}).status,
            200);
  Notify({{"channel", "notifyDevice"}, {"data", {{"action", "approve"}}}});
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; }, 60s)) << Log();
  EXPECT_EQ(Count("deviceMetaKey"), 1) << "the master key is fetched once per process";
  // One request before the approval and at least one after it; the exact number is left open.
  EXPECT_GE(Count("deviceStatus"), 2);
  // No failed turn: the only waits are the first redial's, below 3 s.
  for (double wait : dz::testing::RedialWaits(Log())) EXPECT_LE(wait, 3) << Log();
  EXPECT_EQ(StopAgent(*agent), 0);
}

// The codes are sent in an order that keeps the agent listening: 5 changes the status, 9 is only
// logged, and 4 comes last because it breaks the loop that would receive further messages.
TEST_F(CloudEmulatorTest, ErrorCodesMoveTheStatus) {
  ASSERT_EQ(directory_.Put("/v1/devices/" + uuid_ + "/status", {{"status", "updated"}}).status,
            200);
  auto agent = StartAgent("approved");
  // StartAgent wrote "approved" itself, so the log line is the half of this condition that really
  // waits.
  ASSERT_TRUE(Eventually([&] { return Status() == "approved" && LogHas("Verifier db ready"); }));
  ASSERT_TRUE(directory_.WaitConnected(uuid_));
  // The first status exchange has to be finished before an error is sent, or its result could
  // overwrite "restricted".
  ASSERT_TRUE(WaitLog("Handle message 'deviceStatus' done"));

  Notify({{"channel", "error"}, {"data", {{"code", 5}}}});
  ASSERT_TRUE(Eventually([&] { return Status() == "restricted"; })) << Log();
  Notify({{"channel", "error"}, {"data", {{"code", 9}}}});
  ASSERT_TRUE(WaitLog("Unknown error code: 9"));
  Notify({{"channel", "error"}, {"data", {{"code", 4}}}});
  ASSERT_TRUE(WaitLog("deviceStatus go into device_uuid_duplicated, break")) << Log();
  EXPECT_EQ(Status(), "device_uuid_duplicated");
  EXPECT_EQ(StopAgent(*agent), 0);
}

// The directory's "console-removed" is set before the start, so the first status answer is enough
// and no notification is sent. The local file goes from "approved" to "removed".
TEST_F(CloudEmulatorTest, ConsoleRemovedEndsTheLoop) {
  ASSERT_EQ(
      directory_.Put("/v1/devices/" + uuid_ + "/status", {{"status", "console-removed"}}).status,
      200);
  auto agent = StartAgent("approved");
  ASSERT_TRUE(WaitLog("deviceStatus go into removed, break")) << Log();
  EXPECT_EQ(Status(), "removed");
  EXPECT_EQ(StopAgent(*agent), 0);
}

TEST_F(CloudEmulatorTest, NothingSecretIsLogged) {
  ASSERT_EQ(directory_.Put("/v1/devices/" + uuid_ + "/status", {{"status", "updated"}}).status,
            200);
  auto agent = StartAgent("staged");
  ASSERT_TRUE(Eventually([&] { return Status() == "approved"; }, 60s)) << Log();
  ASSERT_TRUE(WaitLog("Handle message 'deviceStatus' done"));
  // With the agent stopped, the logs are complete and its database is no longer in use when this
  // process opens it.
  EXPECT_EQ(StopAgent(*agent), 0);

  // The secrets as the installation and the directory hold them.
  ScopedEnv data("PROGRAMDATA", folder_.root().string());
  // These two variables point the key code in this process at the folder and system root the agent
  // used; they are set before the key chain is built.
  ScopedEnv root("DZ_SYSTEM_ROOT", machine_.root());
  service::SystemVolume volume;
  crypto::Protector master;
  crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions(), master);
  auto private_key = keys.GetPrivateKey();
  ASSERT_TRUE(private_key);
  Json device = directory_.Device(uuid_);
  // Fills `master`, which the key chain was given on construction. The random key's row below can
  // be decrypted only after this step.
  ASSERT_TRUE(keys.DecryptMasterKey(device["meta_key"].get<std::string>()));
  db::randomDb store;
  ASSERT_TRUE(store.InitWithPath(folder_.Path("random.db")));
  auto row = store.RandomKeyByMaster();
  ASSERT_TRUE(row);
  auto rkey = crypto::MasterDecrypt(
      std::string_view(reinterpret_cast<const char*>(row->data()), row->size()), master);
  ASSERT_TRUE(rkey);

  // The private key is Base64 text of its DER bytes, so the hex form is added as a second spelling
  // to look for.
  std::vector<std::string> needles{*private_key};
  auto der = crypto::Base64Decode(*private_key);
  ASSERT_TRUE(der);
  needles.push_back(crypto::HexEncode(*der));
  // Both encodings are copied into the needles before Destroy, since the protector is not read
  // again afterwards.
  for (crypto::Protector* secret : {&master, rkey->get()}) {
    needles.push_back(std::string(*secret->NewHexString()));
    needles.push_back(std::string(*secret->NewBase64String()));
    secret->Destroy();
  }
  std::string logs;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.Path("log"))) {
    logs += ReadText(entry.path());
  }
  logs += ReadText(folder_.root() / "agent.out");
  // Guards the search below: empty or unread logs would contain no needle and pass.
  ASSERT_THAT(logs, HasSubstr("master key ready"));
  for (const std::string& needle : needles) {
    // Only find positions are printed on failure, so the test output does not repeat the secret.
    EXPECT_EQ(logs.find(needle), std::string::npos) << "a secret reached the logs";
  }
}

TEST_F(CloudEmulatorTest, EmulatorRefusesWrongSignatureUnknownDeviceAndUntrustedCert) {
  ScopedEnv cert("SSL_CERT_FILE", directory_.ca_file().string());
  ScopedEnv data("PROGRAMDATA", folder_.root().string());
  ScopedEnv root("DZ_SYSTEM_ROOT", machine_.root());
  service::SystemVolume volume;
  crypto::Protector master;
  crypto::KeyChain keys(volume, crypto::DefaultKeyChainOptions(), master);
  auto key = keys.GetPrivateKey();
  ASSERT_TRUE(key);
  Context ctx = Context::Background();

  auto dial_start = std::chrono::steady_clock::now();
  // The control case. Each refusal below changes one thing from this dial: the device id, the
  // signing key or the trusted certificates.
  auto good = websocket::GetConnection(uuid_, "acme", directory_.domain(), *key, ctx);
  ASSERT_TRUE(good) << good.error().message();
  RecordProperty("dial_and_handshake_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - dial_start)
                                      .count()));
  (*good)->Close();

  auto unknown = websocket::GetConnection("not-enrolled", "acme", directory_.domain(), *key, ctx);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("HTTP 401"));

  // Another device's key signs: the signature does not verify.
  EVP_PKEY* other = EVP_RSA_gen(2048);
  // A null pointer makes i2d_PrivateKey allocate the buffer and return its length; OPENSSL_free
  // releases it after the Base64 copy is made.
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(other, &der);
  std::string other_key = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  EVP_PKEY_free(other);
  auto forged = websocket::GetConnection(uuid_, "acme", directory_.domain(), other_key, ctx);
  ASSERT_FALSE(forged);
  EXPECT_THAT(forged.error().message(), HasSubstr("HTTP 401"));

  // Shadows the setting made at the top for the rest of the test, so this case comes last. The
  // dial fails during TLS, before any HTTP status could be returned.
  ScopedEnv untrusted("SSL_CERT_FILE", "/nonexistent/ca.pem");
  auto no_trust = websocket::GetConnection(uuid_, "acme", directory_.domain(), *key, ctx);
  ASSERT_FALSE(no_trust);
  EXPECT_THAT(no_trust.error().message(), HasSubstr("certificate verify failed"));
}

TEST_F(CloudEmulatorTest, UnansweredStatusRequestBacksOffOneSecond) {
  ASSERT_EQ(directory_.Put("/v1/behaviour", {{"answer_status", false}}).status, 200);
  auto agent = StartAgent("staged");
  // The limit is longer than WaitLog's default because the agent's own wait for the status has to
  // run out first.
  ASSERT_TRUE(WaitLog("device status is not ready in time", 120s)) << Log();
  ASSERT_TRUE(Eventually([&] { return dz::testing::RedialWaits(Log()).size() >= 2; })) << Log();
  // Index 1 is the second wait logged, which the size check above makes valid. A wait of 0.7
  // passes; 0.4 and 1.2 do not.
  double wait = dz::testing::RedialWaits(Log())[1];
  EXPECT_GE(wait, 0.5);
  EXPECT_LE(wait, 1);
  EXPECT_THAT(Log(), HasSubstr("level=error msg=\"getInitInfo failed: device status is not ready"));
  EXPECT_EQ(StopAgent(*agent), 0);
}

TEST_F(CloudEmulatorTest, StopDuringAHangingDialReturnsWithinTheStopBound) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // The sanitizers slow the cancelled TLS dial past the 5 s stop bound.
  GTEST_SKIP() << "stop bound not meaningful under a sanitizer";
#endif
  ASSERT_EQ(directory_.Put("/v1/behaviour", {{"refuse", "hang"}}).status, 200);
  auto agent = StartAgent("staged");
  // The signal has to arrive while the dial is hanging, so the test waits for the line that
  // announces the dial.
  ASSERT_TRUE(WaitLog("connect to server '"));
  EXPECT_EQ(StopAgent(*agent), 0);
  // The cloud thread only logs this when it ended before the stop bound ran out.
  EXPECT_TRUE(LogHas("[websocketThreads] stopped")) << Log();
}

}  // namespace
}  // namespace dz::e2e
