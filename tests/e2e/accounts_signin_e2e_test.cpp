// The real agent against the directory emulator, with the account files of a
// scratch system root changed by the real shadow tools and sign-ins made by
// the real signin-client over the agent's socket.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/enrolled_device.h"

namespace dz::e2e {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::WriteText;
using ::testing::HasSubstr;

// Cheap Argon2id parameters: the scheme is the same, the tests stay fast.
constexpr char kCheapHash[] = "m=64,t=1,p=1";
constexpr char kAlicePassword[] = "correct horse";

class AccountsSigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.Enrol());
    // root, a system account and three normal accounts; alice is the one
    // the directory knows.
    device_.machine.File("etc/passwd",
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "svc:x:999:999:Service:/var/svc:/usr/sbin/nologin\n"
                         "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
                         "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n"
                         "carol:x:1002:1002:Carol:/home/carol:/bin/bash\n");
    device_.machine.File("etc/shadow",
                         "root:!:19000:0:99999:7:::\n"
                         "svc:!:19000:0:99999:7:::\n"
                         "alice:!:19000:0:99999:7:::\n"
                         "bob:!:19000:0:99999:7:::\n"
                         "carol:!:19000:0:99999:7:::\n");
    device_.machine.File("etc/group",
                         "root:x:0:\nsudo:x:27:bob\nusers:x:100:alice,carol,root\nsvc:x:999:\n"
                         "alice:x:1000:\nbob:x:1001:\ncarol:x:1002:\n");
    device_.machine.File("etc/login.defs", "UID_MIN\t\t 1000\nUID_MAX\t\t60000\n");
    PutUser("alice", {{"user_id", "u-alice"},
                      {"password", kAlicePassword},
                      {"display_name", "Alice Liddell"},
                      {"privilege", "general"}});
  }

  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "emulator output:\n" << device_.directory.output();
  }

  void PutUser(const std::string& name, Json fields) {
    fields["hash_meta"] = kCheapHash;
    auto reply = device_.directory.Put("/v1/users/" + name, fields);
    ASSERT_TRUE(reply.status == 200 || reply.status == 201) << reply.body;
  }
  void DeleteUser(const std::string& name) {
    ASSERT_EQ(device_.directory.Delete("/v1/users/" + name).status, 200);
  }
  // The directory tells the agent that one of its users changed.
  void UserChanged(const std::string& id, const std::string& name) {
    ASSERT_TRUE(device_.Notify(
        {{"channel", "userChangedEvent"},
         {"data",
          {{"id", id}, {"username", name}, {"event", "updated"}, {"meta", ""}, {"version", 0}}}}));
  }

  // The line of etc/<file> for `name`, or "".
  std::string Line(const std::string& file, const std::string& name) const {
    std::string text = ReadText(device_.machine.path() / "etc" / file);
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      if (line.starts_with(name + ":")) return line;
      if (end == std::string::npos) break;
      pos = end + 1;
    }
    return "";
  }
  static std::string Field(const std::string& line, size_t index) {
    size_t start = 0;
    for (size_t i = 0; i < index; ++i) {
      start = line.find(':', start);
      if (start == std::string::npos) return "";
      ++start;
    }
    return line.substr(start, line.find(':', start) - start);
  }
  bool InGroup(const std::string& group, const std::string& name) const {
    std::string members = "," + Field(Line("group", group), 3) + ",";
    return members.find("," + name + ",") != std::string::npos;
  }
  // Shadow's expiry field: "1" is disabled, "" enabled.
  std::string Expiry(const std::string& name) const { return Field(Line("shadow", name), 7); }
  std::string RootLines() const {
    return Line("passwd", "root") + Line("shadow", "root") + Line("group", "root");
  }
  // How many "user" answers the agent has handled so far.
  int AnswersApplied() const {
    std::string log = device_.Log();
    int n = 0;
    for (size_t pos = 0; (pos = log.find("Handle message 'user' done", pos)) != std::string::npos;
         ++pos)
      ++n;
    return n;
  }
  bool WaitFiles(const std::function<bool()>& pred) const { return Eventually(pred, 90s); }

  // Every activity sentence the directory received on "log".
  std::vector<std::string> Activities() const {
    std::vector<std::string> out;
    Json dev = device_.directory.Device(device_.uuid);
    if (!dev.is_object()) return out;
    for (const Json& r : dev["received"]) {
      if (r["channel"] != "log" || !r["data"].is_array()) continue;
      for (const Json& m : r["data"]) out.push_back(m.value("event", ""));
    }
    return out;
  }
  int CountActivities(const std::string& needle) const {
    auto all = Activities();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& s) {
      return s.find(needle) != std::string::npos;
    }));
  }

  // signin-client auth `user` with `password` on its standard input; the
  // exit code, the output in `*out`.
  int SignIn(const std::string& user, const std::string& password, std::string* out) {
    std::string input = (device_.folder.root() / "password.in").string();
    WriteText(input, password + "\n");
    auto output = device_.folder.root() / ("signin-" + std::to_string(++signins_) + ".out");
    int rc = device_.Run({device_.Binary("tools/signin_client/signin-client"), "--socket",
                          device_.socket_path(), "auth", user},
                         output, input);
    *out = ReadText(output);
    return rc;
  }

  // Starts the agent and waits for its first synchronisation to reach the
  // account files (alice's full name comes from the directory).
  void StartSynced() {
    agent_ = device_.StartAgent("approved");
    ASSERT_TRUE(device_.directory.WaitConnected(device_.uuid)) << device_.Log();
    ASSERT_TRUE(WaitFiles([&] { return Field(Line("passwd", "alice"), 4) == "Alice Liddell"; }))
        << device_.Log();
    ASSERT_TRUE(device_.WaitLog("Verifier db ready"));
  }

  dz::testing::EnrolledDevice device_;
  std::unique_ptr<dz::testing::Subprocess> agent_;
  int signins_ = 0;
};

TEST_F(AccountsSigninTest, DirectoryChangesReachTheAccountFilesAndTheActivityLog) {
  // A directory user named like the built-in administrator changes nothing.
  PutUser("root", {{"password", "x"}, {"status", "Disabled"}, {"privilege", "general"}});
  std::string root_before = RootLines();
  std::string others_before =
      Line("passwd", "bob") + Line("shadow", "bob") + Line("passwd", "carol");
  StartSynced();
  EXPECT_TRUE(InGroup("users", "alice"));
  EXPECT_FALSE(InGroup("sudo", "alice"));

  // Renamed: the same directory id under a new name.
  DeleteUser("alice");
  PutUser("alicia", {{"user_id", "u-alice"},
                     {"password", kAlicePassword},
                     {"display_name", "Alice Liddell"},
                     {"privilege", "general"}});
  UserChanged("u-alice", "alicia");
  ASSERT_TRUE(WaitFiles([&] { return !Line("passwd", "alicia").empty(); })) << device_.Log();
  EXPECT_EQ(Line("passwd", "alice"), "");
  EXPECT_EQ(Field(Line("passwd", "alicia"), 2), "1000");

  // Disabled.
  PutUser("alicia", {{"status", "Disabled"}});
  UserChanged("u-alice", "alicia");
  ASSERT_TRUE(WaitFiles([&] { return Expiry("alicia") == "1"; })) << device_.Log();

  // Made an administrator (and active again).
  PutUser("alicia", {{"status", "Active"}, {"privilege", "administrator"}});
  UserChanged("u-alice", "alicia");
  ASSERT_TRUE(WaitFiles([&] { return InGroup("sudo", "alicia") && Expiry("alicia").empty(); }))
      << device_.Log();
  EXPECT_FALSE(InGroup("users", "alicia"));

  // Removed from the directory: the account is disabled, not deleted.
  DeleteUser("alicia");
  UserChanged("u-alice", "alicia");
  ASSERT_TRUE(WaitFiles([&] { return Expiry("alicia") == "1"; })) << device_.Log();
  EXPECT_EQ(Field(Line("passwd", "alicia"), 2), "1000");

  // The built-in administrator is left alone whatever the directory says,
  // also through a full synchronisation (its answer applied is the event).
  UserChanged("root", "root");
  int answers = AnswersApplied();
  ASSERT_TRUE(device_.Notify({{"channel", "groupChangedEvent"},
                              {"data", {{"event", "changed"}, {"meta", ""}, {"version", 1}}}}));
  ASSERT_TRUE(Eventually([&] { return AnswersApplied() > answers; }, 90s)) << device_.Log();
  EXPECT_EQ(RootLines(), root_before);
  EXPECT_EQ(Line("passwd", "bob") + Line("shadow", "bob") + Line("passwd", "carol"), others_before);

  // The activities of each change reach the directory with the next upload
  // (one a minute).
  ASSERT_TRUE(Eventually(
      [&] {
        return CountActivities("alice has been renamed to alicia") == 1 &&
               CountActivities("alicia has been disabled") == 2 &&
               CountActivities("alicia has been taken over") == 1 &&
               CountActivities("alicia's privilege has been changed") == 1;
      },
      200s))
      << ::testing::PrintToString(Activities());
  for (const std::string& sentence : Activities()) {
    EXPECT_THAT(sentence, ::testing::Not(::testing::StartsWith("root"))) << sentence;
  }
  EXPECT_EQ(device_.StopAgent(*agent_), 0);
}

TEST_F(AccountsSigninTest, SignInOnlineRefusalsAndLocalFallback) {
  PutUser("mallory", {{"password", "mallory-pw"}, {"forbidden", true}});
  PutUser("dave", {{"password", "dave-pw"}, {"status", "Disabled"}, {"privilege", "general"}});
  // Directory users named like the machine's own root account, with a
  // password their holder knows: never signed in, in any letter case.
  PutUser("root", {{"password", "root-pw"}});
  PutUser("svc", {{"password", "root-pw"}});
  StartSynced();

  std::string out;
  EXPECT_EQ(SignIn("alice", kAlicePassword, &out), 0) << out << device_.Log();

  struct Refusal {
    std::string user, password, code;
  };
  for (const Refusal& c : std::vector<Refusal>{{"alice", "wrong horse", "code 3"},
                                               {"mallory", "mallory-pw", "code 5"},
                                               {"dave", "dave-pw", "code 8"},
                                               {"root", "root-pw", "code 5"},
                                               {"ROOT", "root-pw", "code 5"},
                                               {"svc", "root-pw", "code 5"}}) {
    int rc = SignIn(c.user, c.password, &out);
    EXPECT_NE(rc, 0) << c.user;
    EXPECT_THAT(out, HasSubstr(c.code)) << c.user << ": " << out;
  }
  EXPECT_FALSE(device_.LogHas("fallback to get db user data")) << "all of these were online";

  // The directory stops answering user queries: after login_timeout the
  // agent drops the connection and signs in against its own store.
  WriteText(device_.folder.Path("login_timeout"), "2");
  int connections = device_.directory.Device(device_.uuid)["connections"].get<int>();
  ASSERT_EQ(device_.directory.Put("/v1/behaviour", {{"answer_users", false}}).status, 200);
  EXPECT_EQ(SignIn("alice", kAlicePassword, &out), 0) << out << device_.Log();
  EXPECT_TRUE(device_.LogHas("fallback to get db user data")) << device_.Log();
  EXPECT_TRUE(Eventually(
      [&] {
        return device_.directory.Device(device_.uuid)["connections"].get<int>() > connections;
      },
      90s))
      << "the agent reconnects after closing the silent connection";
  // The wrong password is still refused offline.
  EXPECT_NE(SignIn("alice", "wrong horse", &out), 0);
  EXPECT_THAT(out, HasSubstr("code 3"));
  EXPECT_EQ(device_.StopAgent(*agent_), 0);
}

// The directory renames an administrator to "Guest", a name the agent never
// acts on, then disables and demotes her and gives her a new password: her
// account keeps its name and follows every other change, and with the
// directory silent her old password no longer signs her in. A directory
// user named like root with a dot last is refused at the socket although
// the directory knows the name and the password.
TEST_F(AccountsSigninTest, ARefusedRenameNeverFreezesTheAccount) {
  PutUser("alice", {{"privilege", "administrator"}});
  PutUser("root.", {{"password", "root-pw"}});
  StartSynced();
  ASSERT_TRUE(WaitFiles([&] { return InGroup("sudo", "alice"); })) << device_.Log();
  std::string out;
  EXPECT_NE(SignIn("root.", "root-pw", &out), 0);
  EXPECT_THAT(out, HasSubstr("code 5"));

  DeleteUser("alice");
  PutUser("Guest", {{"user_id", "u-alice"},
                    {"password", kAlicePassword},
                    {"display_name", "Alice Liddell"},
                    {"privilege", "administrator"}});
  UserChanged("u-alice", "Guest");
  ASSERT_TRUE(
      Eventually([&] { return device_.LogHas("Failed to rename user 'alice' to 'Guest'"); }, 90s))
      << device_.Log();
  PutUser("Guest", {{"status", "Disabled"}, {"privilege", "general"}, {"password", "new pw"}});
  UserChanged("u-alice", "Guest");
  ASSERT_TRUE(WaitFiles([&] { return Expiry("alice") == "1" && !InGroup("sudo", "alice"); }))
      << device_.Log();
  EXPECT_EQ(Line("passwd", "Guest"), "");

  WriteText(device_.folder.Path("login_timeout"), "2");
  ASSERT_EQ(device_.directory.Put("/v1/behaviour", {{"answer_users", false}}).status, 200);
  EXPECT_NE(SignIn("alice", kAlicePassword, &out), 0);
  EXPECT_THAT(out, HasSubstr("code 8")) << out;
  EXPECT_TRUE(device_.LogHas("fallback to get db user data")) << device_.Log();
  EXPECT_EQ(device_.StopAgent(*agent_), 0);
}

// The operator's question "can this user sign in here", answered by the
// running agent (which alone holds the verifier database's key) through
// `ctl status --user`, and the fallback line once the agent is gone.
TEST_F(AccountsSigninTest, StatusOfOneUserComesFromTheRunningAgent) {
  PutUser("dave", {{"password", "dave-pw"}, {"status", "Disabled"}, {"privilege", "general"}});
  device_.machine.File("etc/passwd", ReadText(device_.machine.path() / "etc/passwd") +
                                         "dave:x:1003:1003:Dave:/home/dave:/bin/bash\n");
  device_.machine.File("etc/shadow", ReadText(device_.machine.path() / "etc/shadow") +
                                         "dave:!:19000:0:99999:7:::\n");
  device_.machine.File("etc/group",
                       ReadText(device_.machine.path() / "etc/group") + "dave:x:1003:\n");
  StartSynced();
  ASSERT_TRUE(WaitFiles([&] { return Expiry("dave") == "1"; })) << device_.Log();
  int runs = 0;
  auto status = [&](const std::string& user) {
    // A file of its own per run: the output file is appended to.
    auto out = device_.folder.root() / ("status-" + std::to_string(++runs) + ".out");
    // Healthy (0) or degraded (1, an error logged in the last hour): the
    // agent runs either way.
    EXPECT_THAT(device_.Run({device_.Binary("tools/ctl/dedeza-zivodez-ctl"), "status", "--user",
                             user, "--json"},
                            out),
                ::testing::AnyOf(0, 1))
        << ReadText(out);
    Json s = Json::parse(ReadText(out), nullptr, false);
    EXPECT_TRUE(s.is_object()) << ReadText(out);
    return s.is_object() ? s["user"] : Json();
  };
  // The account files change before the answer's sign-in completions record
  // the sync time, so the time is waited for, not assumed.
  ASSERT_TRUE(Eventually([&] { return status("alice")["synced_at"].is_string(); }));
  struct Case {
    std::string user;
    Json row, status, exists, enabled, ready;
  } cases[] = {
      {"alice", true, "Active", true, true, true},
      {"ALICE", true, "Active", true, true, true},  // names compare as sign-in compares them
      {"dave", true, "Disabled", true, false, false},
      {"bob", false, nullptr, true, true, false},  // a local account the directory does not know
      {"nobody", false, nullptr, false, nullptr, false},
  };
  for (const Case& c : cases) {
    Json u = status(c.user);
    EXPECT_EQ(u["verifier_row"], c.row) << c.user << " " << u.dump();
    EXPECT_EQ(u["status"], c.status) << c.user << " " << u.dump();
    EXPECT_EQ(u["account_exists"], c.exists) << c.user << " " << u.dump();
    EXPECT_EQ(u["account_enabled"], c.enabled) << c.user << " " << u.dump();
    EXPECT_EQ(u["offline_ready"], c.ready) << c.user << " " << u.dump();
    if (c.row == true) {
      EXPECT_TRUE(u["synced_at"].is_string()) << c.user << " " << u.dump();
      EXPECT_TRUE(u["version"].is_number_integer()) << c.user << " " << u.dump();
    } else {
      EXPECT_TRUE(u["synced_at"].is_null()) << c.user << " " << u.dump();
    }
    EXPECT_FALSE(u.contains("note")) << c.user << " " << u.dump();
  }
  auto text = device_.folder.root() / "status-text.out";
  ASSERT_THAT(
      device_.Run({device_.Binary("tools/ctl/dedeza-zivodez-ctl"), "status", "--user", "alice"},
                  text),
      ::testing::AnyOf(0, 1));
  EXPECT_THAT(ReadText(text), HasSubstr("verifier row:    yes"));
  EXPECT_THAT(ReadText(text), HasSubstr("local account:   present, enabled"));
  EXPECT_THAT(ReadText(text), ::testing::Not(HasSubstr("last synced:     not since")));
  // What the answer never carries: the row's secrets.
  std::string verifier;
  for (const Json& u : device_.directory.Get("/v1/users").json) {
    if (u.value("username", "") == "alice") verifier = u.value("verifier", "");
  }
  ASSERT_FALSE(verifier.empty());
  EXPECT_THAT(ReadText(text), ::testing::Not(HasSubstr(verifier)));

  EXPECT_EQ(device_.StopAgent(*agent_), 0);
  Json gone = status("alice");
  EXPECT_TRUE(gone["verifier_row"].is_null()) << gone.dump();
  EXPECT_THAT(gone.value("note", ""), HasSubstr("agent not reachable")) << gone.dump();
}

}  // namespace
}  // namespace dz::e2e
