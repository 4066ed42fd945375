// dedeza-zivodez-ctl status in each state an operator meets: not provisioned,
// provisioned with no agent, the agent running and connected, and a user who
// can or cannot sign in offline.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "lib/base/json.h"
#include "lib/crypto/protector.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/config.h"
#include "tests/support/emulator.h"
#include "tests/support/fake_root.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::ctl {
namespace {

using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::Eventually;
using dz::testing::FakeRoot;
using dz::testing::ReadText;
using dz::testing::ScratchDataFolder;
using dz::testing::Subprocess;
using dz::testing::WriteText;

class CtlStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.VirtualMachine("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "SERIAL-1"); }
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env{
        {"PROGRAMDATA", folder_.root().string()},
        {"DZ_SYSTEM_ROOT", machine_.root()},
        {"DZ_SOCKET_PATH", (folder_.root() / "agent.sock").string()}};
    if (!ca_file_.empty()) env["SSL_CERT_FILE"] = ca_file_;
    return env;
  }
  int Ctl(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), (BinaryDir() / "tools/ctl/dedeza-zivodez-ctl").string());
    // Each run writes a file of its own: the output file is appended to.
    const auto out_file = folder_.root() / ("ctl." + std::to_string(++runs_) + ".out");
    Subprocess ctl(args, Env(), out_file);
    int rc = ctl.Wait(60s).value_or(-1);
    if (out) *out = ReadText(out_file);
    return rc;
  }
  Json StatusJson(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"status", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    EXPECT_EQ(Ctl(args, &out), 0) << out;
    auto json = Json::parse(out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << out;
    return json;
  }
  FakeRoot machine_;
  ScratchDataFolder folder_;
  std::string ca_file_;
  int runs_ = 0;
};

TEST_F(CtlStatusTest, NotProvisioned) {
  std::filesystem::remove_all(folder_.data());
  Json s = StatusJson();
  EXPECT_EQ(s["provisioned"], false);
  EXPECT_EQ(s["device_status"], "not provisioned");
  EXPECT_EQ(s["agent_running"], false);
  EXPECT_TRUE(s["pending_activities"].is_null());
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 0);
  EXPECT_NE(text.find("device status: not provisioned"), std::string::npos) << text;
  EXPECT_EQ(Ctl({"status", "--user"}), 2) << "a user option needs its name";
}

TEST_F(CtlStatusTest, ProvisionedButNotRunning) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  WriteText(folder_.Path("log/service.log"),
            "time=\"2026-12-15T05:00:00Z\" level=info msg=\"connect to server 'dir.test:8443' "
            "success\" func=connect file=\"cloud.cpp:104\"\n"
            "time=\"2026-12-15T05:00:01Z\" level=error msg=boom func=f file=\"a.cpp:1\"\n"
            // The log report quotes earlier lines: not errors of its own.
            "time=\"2026-12-15T05:00:02Z\" level=info msg=\">>> [deviceLog] "
            "{\\\"logs\\\":[\\\"time=\\\\\\\"x\\\\\\\" level=error msg=old\\\"]}\" func=g\n");
  Json s = StatusJson();
  EXPECT_EQ(s["provisioned"], true);
  EXPECT_EQ(s["device_status"], "newly_installed");
  EXPECT_EQ(s["agent_running"], false);
  EXPECT_TRUE(s["websocket_connected"].is_null());
  EXPECT_EQ(s["last_session_start"], "2026-12-15T05:00:00Z");
  ASSERT_EQ(s["last_errors"].size(), 1u);
  EXPECT_NE(s["last_errors"][0].get<std::string>().find("msg=boom"), std::string::npos);
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 0);
  EXPECT_NE(text.find("agent:         not running"), std::string::npos) << text;
}

TEST_F(CtlStatusTest, RunningAndConnected) {
  testing::Emulator dir;
  ASSERT_TRUE(dir.started());
  ca_file_ = dir.ca_file().string();
  ASSERT_EQ(
      Ctl({"provision", "--tenant", "acme", "--domain", dir.domain(), "--enrol", dir.admin_url()}),
      0)
      << ReadText(folder_.root() / ("ctl." + std::to_string(runs_) + ".out"));
  const std::string uuid =
      Json::parse(ReadText(folder_.Path("device_signature")))["bios_uuid"].get<std::string>();
  ASSERT_EQ(dir.Put("/v1/devices/" + uuid + "/status", Json{{"status", "updated"}}).status, 200);
  WriteText(folder_.Path("device_status"), "approved");  // past the first start's reboot

  Subprocess agent({(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
                   folder_.root() / "agent.out");
  ASSERT_TRUE(dir.WaitConnected(uuid)) << ReadText(folder_.Path("log/service.log"));
  Json s;
  ASSERT_TRUE(Eventually(
      [&] {
        s = StatusJson();
        return s["websocket_connected"] == true;
      },
      60s))
      << s.dump() << ReadText(folder_.Path("log/service.log"));
  EXPECT_EQ(s["agent_running"], true);
  ASSERT_TRUE(s["agent_pid"].is_number_integer()) << s.dump();
  const std::string pid = std::to_string(s["agent_pid"].get<int64_t>());
  EXPECT_NE(ReadText(std::filesystem::path("/proc") / pid / "environ")
                .find("PROGRAMDATA=" + folder_.root().string()),
            std::string::npos)
      << "the pid is the agent's";
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 0);
  EXPECT_NE(text.find("agent:         running, pid " + pid + "\n"), std::string::npos) << text;
  EXPECT_TRUE(s["last_session_start"].is_string()) << s.dump();
  EXPECT_TRUE(s["pending_activities"].is_number()) << s.dump();
  EXPECT_TRUE(s["master_key"].is_boolean()) << s.dump();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

// An operator opened the data folder: status says what is open, the agent's
// start logs it at error level and makes the folder private again.
TEST_F(CtlStatusTest, AnOpenDataFolderIsReportedAndTheAgentClosesIt) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 0);
  EXPECT_NE(text.find("\ndata folder: private\n"), std::string::npos) << text;

  ASSERT_EQ(::chmod(folder_.data().c_str(), 0777), 0);
  EXPECT_EQ(Ctl({"status"}, &text), 0);
  EXPECT_NE(text.find("\ndata folder: open (mode 0777: group may read, write, enter; others may "
                      "read, write, enter)\n"),
            std::string::npos)
      << text;

  Subprocess agent({(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
                   folder_.root() / "agent.out");
  const std::string log = folder_.Path("log/service.log");
  ASSERT_TRUE(Eventually(
      [&] { return ReadText(log).find("Service start with status") != std::string::npos; }, 60s))
      << ReadText(log);
  EXPECT_NE(ReadText(log).find("level=error msg=\"Folder '" + folder_.data().string() +
                               "' was open to others (mode 0777"),
            std::string::npos)
      << ReadText(log);
  EXPECT_EQ(Ctl({"status"}, &text), 0);
  EXPECT_NE(text.find("\ndata folder: private\n"), std::string::npos) << text;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

// An agent that holds its data folder but serves nothing (here: the device
// was removed, so it sleeps without a socket) is idle, not "not running".
TEST_F(CtlStatusTest, IdleAgentSaysWhy) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  WriteText(folder_.Path("device_status"), "removed");
  Subprocess agent({(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
                   folder_.root() / "agent.out");
  ASSERT_TRUE(Eventually([&] {
    return ReadText(folder_.Path("log/service.log")).find("Service start with status 'removed'") !=
           std::string::npos;
  })) << ReadText(folder_.Path("log/service.log"));
  Json s = StatusJson();
  EXPECT_EQ(s["agent_running"], false);
  ASSERT_TRUE(s["agent_pid"].is_number_integer()) << s.dump();
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 0);
  EXPECT_NE(text.find("agent:         idle: device status removed, pid " +
                      std::to_string(s["agent_pid"].get<int64_t>()) + "\n"),
            std::string::npos)
      << text;
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
  EXPECT_NE(StatusJson()["agent_pid"], s["agent_pid"]) << "gone with its agent";
}

// Offline readiness reads the verifier row where the file can be read
// without the agent's key, and says "unknown" where it cannot.
TEST_F(CtlStatusTest, UserOfflineReadiness) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  Json s = StatusJson({"--user", "alice"});
  EXPECT_EQ(s["user"]["verifier_row"], false) << "no verifier database yet";
  EXPECT_EQ(s["user"]["offline_ready"], false);

  WriteText(folder_.Path("file_protection"), "system");  // unkeyed, readable by root
  {
    crypto::Protector no_key;
    utils::ConfigStore config;  // reads file_protection afresh
    db::verifierDb store(config);
    ASSERT_TRUE(store.InitWithPath(no_key, folder_.Path("data/verifier.db")));
    db::UserCtx alice{.UserID = "u1",
                      .Username = "alice",
                      .DisplayName = "Alice",
                      .SrpVerifier = "0a",
                      .SrpSalt = "0b",
                      .UserStatus = "Active"};
    db::UserCtx bob{.UserID = "u2",
                    .Username = "bob",
                    .DisplayName = "Bob",
                    .SrpVerifier = "0c",
                    .SrpSalt = "0d",
                    .UserStatus = "Disabled"};
    ASSERT_TRUE(store.Insert({alice, bob}));
  }
  struct Case {
    std::string user;
    Json row, status, ready;
  } cases[] = {
      {"alice", true, "Active", true},
      {"ALICE", true, "Active", true},  // names match as the sign-in matches them
      {"bob", true, "Disabled", false},
      {"carol", false, nullptr, false},
  };
  for (const auto& c : cases) {
    s = StatusJson({"--user", c.user});
    EXPECT_EQ(s["user"]["verifier_row"], c.row) << c.user << s.dump();
    EXPECT_EQ(s["user"]["status"], c.status) << c.user;
    EXPECT_EQ(s["user"]["offline_ready"], c.ready) << c.user;
  }
  std::string text;
  EXPECT_EQ(Ctl({"status", "--user", "bob"}, &text), 0);
  EXPECT_NE(text.find("offline sign-in: not ready"), std::string::npos) << text;

  // Under the agent's own protection only the agent holds the key.
  std::filesystem::remove(folder_.Path("file_protection"));
  std::filesystem::remove(folder_.Path("data/verifier.db"));
  {
    crypto::Protector key;
    std::string secret(32, '\x07');
    ASSERT_TRUE(key.Set(secret));
    utils::ConfigStore config;
    db::verifierDb store(config);
    ASSERT_TRUE(store.InitWithPath(key, folder_.Path("data/verifier.db")));
  }
  s = StatusJson({"--user", "alice"});
  EXPECT_TRUE(s["user"]["verifier_row"].is_null()) << s.dump();
  EXPECT_TRUE(s["user"]["offline_ready"].is_null());
  EXPECT_NE(s["user"]["note"].get<std::string>().find("encrypted"), std::string::npos);
}

}  // namespace
}  // namespace dz::ctl
