#include <cctype>

#include "lib/crypto/encoding.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "tests/ipc/ipc_fixture.h"

namespace dz::ipc::testing {
namespace {

using user_context::UserCtx;

class HandshakeTest : public IpcServerTest {};

TEST_F(HandshakeTest, OnlineSuccessEncryptsTheConnectionWithOneKeyOnBothSides) {
  broker.Set("alice", MakeUser("alice", "correct horse"));
  auto client = NewClient();
  auto outcome = client->Auth("alice", "correct horse");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_TRUE(outcome->success);
  EXPECT_EQ(outcome->code, 0);
  ASSERT_TRUE(client->authenticated());
  // Both directions open under the session key only if both sides hold the
  // same one; the key-holding action now works.
  auto key = client->GetRandomKey("alice");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(key->success);
  std::string text;
  JsonReader(key->data).Field("key", text);
  EXPECT_EQ(crypto::Base64Decode(text).value(), std::string(32, '\x5a'));
  EXPECT_EQ(broker.Asked(), std::vector<std::string>{"alice"});
}

TEST_F(HandshakeTest, WrongPasswordIsCode3AndTheConnectionStaysPlaintext) {
  broker.Set("alice", MakeUser("alice", "correct horse"));
  auto client = NewClient();
  auto outcome = client->Auth("alice", "battery staple");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->code, 3);
  EXPECT_EQ(outcome->reason, "challenge failed");
  EXPECT_FALSE(client->authenticated());
  auto after = client->CheckMasterKey();  // still read as plaintext
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->success);
  auto refused = client->GetRandomKey("alice");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 4);
  // And a second attempt on the same connection may still succeed.
  auto again = client->Auth("alice", "correct horse");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->success);
}

TEST_F(HandshakeTest, RefusalsOfStepOneCarryTheirCodes) {
  broker.Set("carol", Result<UserCtx>(Fail(Wrapf(ErrForbidden(), "{}", "user forbidden"))));
  broker.Set("dave", Result<UserCtx>(Fail(Error("Internal error"))));
  broker.Set("erin", MakeUser("erin", "pw", "Disabled"));
  broker.Set("fred", MakeUser("fred", "pw", "Staged"));
  broker.Set("gina", MakeUser("gina", "pw", "PasswordPending"));
  broker.Set("hank", MakeUser("hank", "pw", "PasswordExpired"));
  broker.Set("ivan", MakeUser("ivan", "pw", "Locked"));
  struct Case {
    std::string user;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {"guest", 5, "request server failed"},
      {"GuEsT", 5, "request server failed"},
      {"DUZEZAVERORUR", 5, "request server failed"},
      {"carol", 5, "request server failed"},
      {"dave", 1, "request server failed"},
      {"nobody-known", 6, "request server failed"},  // directory silent, database not ready
      {"erin", 8, "user disabled"},
      {"fred", 9, "user staged"},
      {"gina", 10, "user password pending"},
      {"hank", 11, "user password expired"},
      {"ivan", 7, "unknown user status (Locked)"},
  };
  auto client = NewClient();
  for (const auto& tc : cases) {
    auto outcome = client->Auth(tc.user, "pw");
    ASSERT_TRUE(outcome.has_value()) << tc.user;
    EXPECT_FALSE(outcome->success) << tc.user;
    EXPECT_EQ(outcome->code, tc.code) << tc.user;
    EXPECT_EQ(outcome->reason, tc.reason) << tc.user;
  }
  for (const auto& asked : broker.Asked()) {
    EXPECT_NE(asked, "guest");
    EXPECT_NE(asked, "GuEsT");
    EXPECT_NE(asked, "DUZEZAVERORUR");
  }
}

// A directory user named like one of the machine's system accounts is never
// signed in, whatever the directory says and in any letter case; the
// directory is not even asked.
TEST_F(HandshakeTest, SystemAccountsOfTheMachineAreRefusedBeforeTheDirectoryIsAsked) {
  struct Case {
    std::string user;
    int code;
  };
  const Case cases[] = {
      {"root", 5},   {"ROOT", 5},   {"Root", 5},  {"daemon", 5}, {"svc999", 5},
      {"SVC999", 5}, {"nobody", 5}, {"alice", 0}, {"bob", 0},    {"zoe", 0},  // no account here
  };
  for (const auto& tc : cases) broker.Set(tc.user, MakeUser(tc.user, "pw"));
  auto client = NewClient();
  for (const auto& tc : cases) {
    auto outcome = client->Auth(tc.user, "pw");
    ASSERT_TRUE(outcome.has_value()) << tc.user;
    EXPECT_EQ(outcome->code, tc.code) << tc.user;
    if (tc.code != 0) {
      EXPECT_EQ(outcome->reason, "request server failed") << tc.user;
    }
  }
  EXPECT_EQ(broker.Asked(), (std::vector<std::string>{"alice", "bob", "zoe"}));

  // And without the directory: the local record of "root" does not help.
  AddLocalUser(MakeUser("root", "pw"));
  flags.Set(true, {utils::kFlagVerifierDbReady});
  auto offline = client->Auth("root", "pw");
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(offline->code, 5);
}

// The sign-in answers only for a plain local account name of this machine.
// A domain, machine or UPN part, a space or dot first or last, a control
// character, or a spelling that folds onto a system account's name (LATIN
// SMALL LETTER LONG S, KELVIN SIGN) is "user forbidden" without asking the
// directory, and the local record does not help either. The machine's own
// built-in names are refused in every letter case.
TEST_F(HandshakeTest, OnlyPlainLocalAccountNamesAreAnswered) {
  std::vector<std::string> refused = {
      ".\\Administrator",
      "PC\\Administrator",
      "Administrator@PC",
      "NT AUTHORITY\\SYSTEM",
      "BUILTIN\\Administrators",
      "Administrator.",
      "Administrator ",
      " Administrator",
      ".\\ADMINISTRATOR",
      "administrator.",
      "ADMINISTRATOR ",
      "Admini\xC5\xBFtrator",
      "root ",
      " root",
      "root\t",
      "root.",
      "ROOT.",
      "Root ",
      ".root",
      "root\n",
      "alice@PC",
      "PC\\alice",
      ".\\alice",
      "alice.",
      " alice",
      "alice\t",
      "\xC5\xBFvc999",      // svc999
      "bac\xE2\x84\xAAup",  // backup
      "gue\xC5\xBFt",
      "DUZEZAVERORUR",
      "",
  };
  for (const std::string& name : ScratchAccounts::BuiltinNames()) {
    std::string upper = name, lower = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    refused.insert(refused.end(), {name, upper, lower});
  }
  const std::vector<std::string> answered = {"alice", "bob", "zoe"};
  for (const std::string& name : refused) {
    broker.Set(name, MakeUser(name, "pw"));
    AddLocalUser(MakeUser(name, "pw"));
  }
  for (const std::string& name : answered) broker.Set(name, MakeUser(name, "pw"));
  auto client = NewClient();
  for (const std::string& name : answered) {
    auto outcome = client->Auth(name, "pw");
    ASSERT_TRUE(outcome.has_value()) << name;
    EXPECT_TRUE(outcome->success) << name;
  }
  for (bool offline : {false, true}) {
    flags.Set(offline, {utils::kFlagVerifierDbReady});
    for (const std::string& name : refused) {
      SCOPED_TRACE(::testing::PrintToString(name) + (offline ? " offline" : " online"));
      auto outcome = client->Auth(name, "pw");
      ASSERT_TRUE(outcome.has_value());
      EXPECT_FALSE(outcome->success);
      EXPECT_EQ(outcome->code, 5);
      EXPECT_EQ(outcome->reason, "request server failed");
    }
  }
  EXPECT_EQ(broker.Asked(), answered);
}

// "guest" and the service account are refused under the account package's
// own case folding, beyond ASCII too: "gue\u017Ft" (LATIN SMALL LETTER LONG S)
// is "guest" to the account platform, so it is to the handshake.
TEST_F(HandshakeTest, ReservedNamesAreRefusedUnderTheAccountPackagesFolding) {
  for (std::string name : {"GUEST", "GuEsT", "gue\xC5\xBFt", "DUZEZAVERORUR"}) {
    broker.Set(name, MakeUser(name, "pw"));
    auto client = NewClient();
    auto outcome = client->Auth(name, "pw");
    ASSERT_TRUE(outcome.has_value()) << name;
    EXPECT_EQ(outcome->code, 5) << name;
  }
  EXPECT_TRUE(broker.Asked().empty());
}

TEST_F(HandshakeTest, DirectorySilentFallsBackToTheLocalRecordOnceTheDatabaseIsReady) {
  AddLocalUser(MakeUser("bob", "s3cret"));
  auto client = NewClient();
  auto before = client->Auth("bob", "s3cret");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->code, 6);  // flag 0 not set yet

  flags.Set(true, {utils::kFlagVerifierDbReady});
  auto wrong = client->Auth("bob", "guess");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->code, 3);
  auto missing = client->Auth("zed", "s3cret");  // neither directory nor database
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->code, 6);
  auto ok = client->Auth("bob", "s3cret");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success);
}

// Steps driven by hand: malformed step requests and values the engine refuses.
TEST_F(HandshakeTest, MalformedStepsAnswerTheirStepAndLeaveTheConnectionUsable) {
  broker.Set("alice", MakeUser("alice", "pw"));
  RawClient c(socket_path);
  auto auth = [&] {
    c.SendFrame(R"({"action":"auth","data":{"username":"alice"}})");
    Json sync = c.Next();
    EXPECT_EQ(sync["success"], true);
    EXPECT_EQ(sync["hash_type"], "argon2id");
    EXPECT_EQ(sync["user_id"], "id-alice");
  };
  auth();
  c.SendFrame(R"({"A_base64":null})");
  EXPECT_EQ(
      c.Next(),
      Json::parse(
          R"({"success":false,"error":{"code":1,"reason":"set partial key failed"},"B_base64":null})"));
  auth();
  c.SendFrame(R"({"A_base64":"AAAA"})");  // zero
  EXPECT_EQ(c.Next()["error"]["reason"], "set partial key failed");
  auth();
  c.SendFrame("");
  EXPECT_EQ(
      c.Next(),
      Json::parse(
          R"({"success":false,"error":{"code":2,"reason":"parse request failed"},"B_base64":null})"));
  auth();
  c.SendFrame(R"({"A_base64":"Ag=="})");
  Json exchanged = c.Next();
  EXPECT_EQ(exchanged["success"], true);
  c.SendFrame(R"({"M_base64":"AAAA"})");
  EXPECT_EQ(
      c.Next(),
      Json::parse(
          R"({"success":false,"error":{"code":3,"reason":"challenge failed"},"server_M_base64":null})"));
  // Still plaintext and unauthenticated.
  c.SendFrame(R"({"action":"get_random_key","data":{}})");
  EXPECT_EQ(c.Next()["data"]["code"], 4);
}

// A stored salt or verifier that is not hexadecimal text is refused in step
// 1, before the salt goes out, with a log line that says whose record and
// which value; the sign-in steps never run on a value read as 0.
TEST_F(HandshakeTest, MalformedStoredSaltOrVerifierIsRefusedInStepOne) {
  struct Case {
    std::string user;
    std::string salt;
    std::string verifier;
    std::string logged;
  };
  const UserCtx good = MakeUser("good", "pw");
  const Case cases[] = {
      {"sara", "0x" + good.SrpSalt, good.SrpVerifier,
       "malformed SRP salt in the record of user 'sara'"},
      {"vic", good.SrpSalt, good.SrpVerifier.substr(0, 10) + "g",
       "malformed SRP verifier in the record of user 'vic'"},
      {"nell", "", "", "malformed SRP salt in the record of user 'nell'"},
  };
  RawClient c(socket_path);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    UserCtx user = MakeUser(tc.user, "pw");
    user.SrpSalt = tc.salt;
    user.SrpVerifier = tc.verifier;
    broker.Set(tc.user, user);
    LogCapture log;
    c.SendFrame(R"({"action":"auth","data":{"username":")" + tc.user + R"("}})");
    Json answer = c.Next();
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], Json::parse(R"({"code":1,"reason":"invalid user record"})"));
    EXPECT_TRUE(answer["s_base64"].is_null());
    EXPECT_EQ(log.Count(tc.logged), 1u) << log.Text();
  }
  // The connection is still served, in plaintext.
  c.SendFrame(R"({"action":"get_random_key","data":{}})");
  EXPECT_EQ(c.Next()["data"]["code"], 4);
}

// Alters the server's proof on its way out, as an impostor would send it.
class TamperingChannel : public IChannel {
 public:
  explicit TamperingChannel(IChannel& inner) : inner_(inner) {}
  Result<std::optional<std::string>> Read() override { return inner_.Read(); }
  Status Write(std::string_view frame) override {
    auto j = ParseJson(frame);
    if (j && j->contains("server_M_base64") && (*j)["server_M_base64"].is_string()) {
      OrderedJson out = OrderedJson::parse(frame);
      out["server_M_base64"] = crypto::Base64Encode(std::string(32, 'x'));
      return inner_.Write(ToJsonText(out));
    }
    return inner_.Write(frame);
  }

 private:
  IChannel& inner_;
};

TEST_F(HandshakeTest, ClientThatRejectsTheServerProofAnswersFalseAndStaysPlaintext) {
  broker.Set("alice", MakeUser("alice", "pw"));
  StopServer();
  auto made = Server::New(socket_path, routes, [this](const Json& data, IChannel& ch) {
    TamperingChannel tampered(ch);
    return handshake->srpHandshake(data, tampered);
  });
  ASSERT_TRUE(made.has_value());
  server = std::move(*made);
  accept_thread = std::thread([this] {
    while (server->Handle()) {
    }
  });
  auto client = NewClient();
  auto outcome = client->Auth("alice", "pw");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(Is(outcome.error(), signin::ErrServerNotProved()));
  EXPECT_FALSE(client->authenticated());
  auto refused = client->GetRandomKey("alice");  // the server did not switch either
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, 4);
}

TEST_F(HandshakeTest, OfflineFallbackAgainstRealDatabases) {
  // The real local lookup over real SQLCipher files.
  StopServer();
  handshake = std::make_unique<Handshake>(
      HandshakeDeps{broker, BrokerErrors{ErrTimeout(), ErrForbidden()}, flags,
                    [] { return int64_t{1}; }, getUserInfo, SignInNames()});
  ASSERT_TRUE(db::GetRandomDb().InitWithPath(dir.Sub("random.db")).has_value());
  crypto::Protector key;
  std::string rkey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  ASSERT_TRUE(key.Set(rkey).has_value());
  auto opened = db::GetVerifierDb().InitWithPath(key, dir.Sub("verifier.db"));
  // A new verifier file grants the service account access; on Windows that
  // account comes with the installation (Wine has none, and cannot make one).
  if (!opened && opened.error().message().starts_with("lookup account 'duzezaverorur'")) {
    GTEST_SKIP() << "the service account is not on this system: " << opened.error().message();
  }
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  UserCtx bob = MakeUser("bob", "offline pw");
  ASSERT_TRUE(db::GetVerifierDb().Insert({bob}).has_value());
  db::RandomDbUserCtx row;
  row.UserID = bob.UserID;
  row.Username = "bob";
  row.HashType = bob.HashType;
  row.HashMeta = bob.HashMeta;
  ASSERT_TRUE(db::GetRandomDb().InsertUser({row}).has_value());
  flags.Set(true, {utils::kFlagVerifierDbReady});
  StartServer();

  auto client = NewClient();
  auto ok = client->Auth("BOB", "offline pw");  // names match without regard to case
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->success) << ok->code << " " << ok->reason;
  auto wrong = client->Auth("bob", "online pw");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->code, 3);
}

}  // namespace
}  // namespace dz::ipc::testing
