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

// Runs the real ctl, and in some tests the real agent, against one scratch folder. They find each
// other through the folder and the socket path that Env() names, so both must be started with it.
class CtlStatusTest : public ::testing::Test {
 protected:
  void SetUp() override { machine_.VirtualMachine("0f1e2d3c4b5a69788796a5b4c3d2e1f0", "SERIAL-1"); }
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env{
        {"PROGRAMDATA", folder_.root().string()},
        {"DZ_SYSTEM_ROOT", machine_.root()},
        {"DZ_SOCKET_PATH", (folder_.root() / "agent.sock").string()}};
    // OpenSSL takes its default CA file from SSL_CERT_FILE. The map is built anew at each call, so
    // a test sets ca_file_ before it starts a program; a process already running keeps what it was
    // given. While ca_file_ is empty, this map does not name the variable at all.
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
  // The status as JSON, whose "exit_status" must be the command's own.
  Json StatusJson(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"status", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    int rc = Ctl(args, &out);
    auto json = Json::parse(out, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << out;
    // Returned before the next line, because indexing a discarded value by key throws.
    if (json.is_discarded()) return json;
    EXPECT_EQ(json["exit_status"], rc) << out;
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
  // The statuses these tests expect are 0 for healthy, 1 for degraded, 2 for a usage error and 3
  // for not provisioned. A script can thus tell this state from a device that is set up but has no
  // agent, which gives 1.
  EXPECT_EQ(s["exit_status"], 3);
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 3);
  EXPECT_NE(text.find("device status: not provisioned"), std::string::npos) << text;
  EXPECT_EQ(Ctl({"status", "--user"}), 2) << "a user option needs its name";
}

TEST_F(CtlStatusTest, ProvisionedButNotRunning) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  // Three lines for three rules: the "connect to server" success line supplies last_session_start,
  // the boom line is the one real error, and the third has level=error only inside its quoted msg.
  // A plain search for level=error would count two errors where one is expected.
  WriteText(folder_.Path("log/service.log"),
            "time=\"2026-12-15T05:00:00Z\" level=info msg=\"connect to server 'dir.test:8443' "
            "success\" func=connect file=\"cloud.cpp:104\"\n"
            "time=\"2026-12-15T05:00:01Z\" level=error msg=boom func=f file=\"a.cpp:1\"\n"
            // The log report quotes earlier lines: not errors of its own.
            "time=\"2026-12-15T05:00:02Z\" level=info msg=\">>> [deviceLog] "
            "{\\\"logs\\\":[\\\"time=\\\\\\\"x\\\\\\\" level=error msg=old\\\"]}\" func=g\n");
  Json s = StatusJson();
  EXPECT_EQ(s["provisioned"], true);
  EXPECT_EQ(s["tenant"], "acme");
  EXPECT_EQ(s["domain"], "dir.test:8443");
  EXPECT_EQ(s["device_status"], "newly_installed");
  EXPECT_NE(s["next_step"].get<std::string>().find("start the agent"), std::string::npos);
  EXPECT_EQ(s["agent_running"], false);
  EXPECT_TRUE(s["agent_pid"].is_null());
  // Null, not false: with no agent to ask, the state of the connection is unknown.
  EXPECT_TRUE(s["websocket_connected"].is_null());
  EXPECT_EQ(s["last_session_start"], "2026-12-15T05:00:00Z");
  // No start recorded: every error line counts, with its age.
  ASSERT_EQ(s["last_errors"].size(), 1u);
  EXPECT_NE(s["last_errors"][0].get<std::string>().find("msg=boom"), std::string::npos);
  EXPECT_GT(s["last_error_ages_seconds"][0].get<int64_t>(), 0);
  EXPECT_EQ(s["exit_status"], 1) << "an agent that does not run is degraded";
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 1);
  EXPECT_NE(text.find("agent:         not running"), std::string::npos) << text;
  EXPECT_NE(text.find("  next step:   start the agent"), std::string::npos) << text;

  // Errors of an earlier run are left out once the agent records its start.
  WriteText(folder_.Path("agent_state.json"),
            R"({"started":"2026-12-15T05:00:01Z","pid":1,"version":"1.0.0-00220","dial":null,)"
            R"("connected_since":null})");
  s = StatusJson();
  EXPECT_EQ(s["agent_started"], "2026-12-15T05:00:01Z");
  EXPECT_EQ(s["last_errors"].size(), 1u) << "an error of the start's own second counts";
  // Moving the start from 05:00:01 to 05:00:02 leaves the boom line of 05:00:01 behind it.
  // Together the two states pin the limit: an error counts when its time is equal to or later than
  // the start.
  WriteText(folder_.Path("agent_state.json"),
            R"({"started":"2026-12-15T05:00:02Z","pid":1,"version":"1.0.0-00220","dial":null,)"
            R"("connected_since":null})");
  s = StatusJson();
  EXPECT_TRUE(s["last_errors"].empty()) << s.dump();
}

TEST_F(CtlStatusTest, RunningAndConnected) {
  testing::Emulator dir;
  ASSERT_TRUE(dir.started());
  // Set before the first Ctl, since Env() hands it over only to programs started afterwards; the
  // agent needs it to accept the emulator's certificate.
  ca_file_ = dir.ca_file().string();
  ASSERT_EQ(
      Ctl({"provision", "--tenant", "acme", "--domain", dir.domain(), "--enrol", dir.admin_url()}),
      0)
      << ReadText(folder_.root() / ("ctl." + std::to_string(runs_) + ".out"));
  const std::string uuid =
      Json::parse(ReadText(folder_.Path("device_signature")))["bios_uuid"].get<std::string>();
  ASSERT_EQ(dir.Put("/v1/devices/" + uuid + "/status", Json{{"status", "updated"}}).status, 200);
  WriteText(folder_.Path("device_status"), "approved");  // past the first start's reboot
  // A whole machine, so that a healthy agent logs no error.
  machine_.File("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n");
  machine_.File("sys/devices/system/cpu/online", "0\n");
  machine_.File("sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0\n");
  machine_.File("proc/meminfo", "MemTotal:       2048 kB\n");
  machine_.File("proc/stat", "cpu 1\nbtime 1797300699\n");
  machine_.File("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nVERSION_ID=\"12\"\n");
  machine_.File("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  machine_.File("etc/shadow", "root:!:19000:0:99999:7:::\n");
  machine_.File("etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:\n");
  machine_.File("etc/login.defs", "UID_MIN\t\t 1000\nUID_MAX\t\t60000\n");

  Subprocess agent({(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
                   folder_.root() / "agent.out");
  ASSERT_TRUE(dir.WaitConnected(uuid)) << ReadText(folder_.Path("log/service.log"));
  Json s;
  // The directory can see the connection before the agent's own report shows it, so status is
  // polled as well. Each poll assigns s, and the checks below read the last answer. A poll that
  // finds websocket_connected null compares as not true and throws nothing.
  ASSERT_TRUE(Eventually(
      [&] {
        s = StatusJson();
        return s["websocket_connected"] == true;
      },
      60s))
      << s.dump() << ReadText(folder_.Path("log/service.log"));
  EXPECT_EQ(s["agent_running"], true);
  EXPECT_EQ(s["exit_status"], 0) << s.dump();
  EXPECT_EQ(s["health"], "healthy") << s.dump();
  EXPECT_EQ(s["agent_version"], "1.0.0-00220");
  ASSERT_TRUE(s["agent_pid"].is_number_integer()) << s.dump();
  const std::string pid = std::to_string(s["agent_pid"].get<int64_t>());
  // The kernel's exe link shows which program the pid belongs to, so a stale or reused pid in the
  // report fails here.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + pid + "/exe"),
            BinaryDir() / "main/dedeza-zivodez")
      << "the agent's own process";
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 0);
  // The newline after the pid ends the match: without it pid 123 would also be found in "pid
  // 1234".
  EXPECT_NE(text.find("agent:         running, pid " + pid + "\n"), std::string::npos) << text;
  EXPECT_EQ(s["connection"]["ok"], true) << s.dump();
  EXPECT_EQ(s["connection"]["address"], dir.domain());
  EXPECT_EQ(s["connection"]["result"], "connected");
  EXPECT_TRUE(s["connection"]["connected_since"].is_string()) << s.dump();
  EXPECT_TRUE(s["last_session_start"].is_string()) << s.dump();
  EXPECT_TRUE(s["pending_activities"].is_number()) << s.dump();
  EXPECT_TRUE(s["master_key"].is_boolean()) << s.dump();
  // Started by hand, the agent says where it logs.
  EXPECT_NE(
      ReadText(folder_.root() / "agent.out").find("logging to " + folder_.Path("log/service.log")),
      std::string::npos)
      << ReadText(folder_.root() / "agent.out");

  // The operator query's answer is the whole standard output.
  const auto out = folder_.root() / "user-status.out", err = folder_.root() / "user-status.err";
  // Run through a shell because the two streams must land in separate files: $0 is the client, $1
  // and $2 are the files. A diagnostic on standard error then cannot break the parse of the
  // answer, while one on standard output does.
  Subprocess query(
      {"/bin/sh", "-c", "exec \"$0\" user-status alice >\"$1\" 2>\"$2\"",
       (BinaryDir() / "tools/signin_client/signin-client").string(), out.string(), err.string()},
      Env());
  EXPECT_EQ(query.Wait(60s), 0) << ReadText(err);
  Json answer = Json::parse(ReadText(out), nullptr, false);
  EXPECT_TRUE(answer.is_object()) << ReadText(out);
  EXPECT_TRUE(answer.contains("verifier_row")) << ReadText(out);
  // SIGTERM must end the agent in an orderly way, with status 0. The next status is taken only
  // after Wait returns, so it cannot still see the process.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
  EXPECT_NE(StatusJson()["agent_pid"], s["agent_pid"]) << "gone with its agent";
}

// An operator opened the data folder: status says what is open, the agent's
// start logs it at error level and makes the folder private again.
TEST_F(CtlStatusTest, AnOpenDataFolderIsReportedAndTheAgentClosesIt) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  std::string text;
  // The exit status is 1 both before and after the chmod below, since no agent runs yet; only the
  // text tells the two states apart.
  EXPECT_EQ(Ctl({"status"}, &text), 1);
  EXPECT_NE(text.find("\ndata folder: private\n"), std::string::npos) << text;

  // chmod is not subject to the umask, so the mode is exactly 0777. The report leaves out the
  // owner's bits and spells out the group's and the others'.
  ASSERT_EQ(::chmod(folder_.data().c_str(), 0777), 0);
  EXPECT_EQ(Ctl({"status"}, &text), 1);
  EXPECT_NE(text.find("\ndata folder: open (mode 0777: group may read, write, enter; others may "
                      "read, write, enter)\n"),
            std::string::npos)
      << text;

  Subprocess agent({(BinaryDir() / "main/dedeza-zivodez").string()}, Env(),
                   folder_.root() / "agent.out");
  const std::string log = folder_.Path("log/service.log");
  // Waits for the start line because what follows is checked once, without polling: by then the
  // error must be logged and the folder's mode put back.
  ASSERT_TRUE(Eventually(
      [&] { return ReadText(log).find("Service start with status") != std::string::npos; }, 60s))
      << ReadText(log);
  EXPECT_NE(ReadText(log).find("level=error msg=\"Folder '" + folder_.data().string() +
                               "' was open to others (mode 0777"),
            std::string::npos)
      << ReadText(log);
  EXPECT_EQ(Ctl({"status"}, &text), 1);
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
  // This pair is what means idle: agent_running is false because nothing answers, while agent_pid
  // is still a number because the process exists.
  EXPECT_EQ(s["agent_running"], false);
  ASSERT_TRUE(s["agent_pid"].is_number_integer()) << s.dump();
  std::string text;
  EXPECT_EQ(Ctl({"status"}, &text), 1);
  EXPECT_NE(text.find("agent:         idle: device status removed, pid " +
                      std::to_string(s["agent_pid"].get<int64_t>()) + "\n"),
            std::string::npos)
      << text;
  // Provisioning under a running agent would swap its keys away: refused,
  // even with --force, and the folder stays as it was.
  const std::string key_before = ReadText(folder_.Path("private.key"));
  // --force gets past the refusal for a folder already provisioned, but not past a live agent. The
  // exit status is 1, and the key and the device status read below must be byte for byte what they
  // were.
  EXPECT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443", "--force"}, &text),
            1);
  EXPECT_NE(text.find("an agent is running on this data folder (pid " +
                      std::to_string(s["agent_pid"].get<int64_t>()) + ")"),
            std::string::npos)
      << text;
  EXPECT_EQ(ReadText(folder_.Path("private.key")), key_before);
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "removed");
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
  EXPECT_NE(StatusJson()["agent_pid"], s["agent_pid"]) << "gone with its agent";
}

// Offline readiness reads the verifier row where the file can be read
// without the agent's key, and says "unknown" where it cannot.
TEST_F(CtlStatusTest, UserOfflineReadiness) {
  ASSERT_EQ(Ctl({"provision", "--tenant", "acme", "--domain", "dir.test:8443"}), 0);
  Json s = StatusJson({"--user", "alice"});
  // False means the answer is known: there is no row. The encrypted database further down gives
  // null instead, for not known.
  EXPECT_EQ(s["user"]["verifier_row"], false) << "no verifier database yet";
  EXPECT_EQ(s["user"]["offline_ready"], false);

  WriteText(folder_.Path("file_protection"), "system");  // unkeyed, readable by root
  {
    // The block ends the store's life before ctl opens the same file from another process.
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
    // Held as Json so that one field can be true, text or null: carol's status is expected as
    // null, because without a row there is none to report.
    Json row, status, ready;
  } cases[] = {
      {"alice", true, "Active", true},
      {"ALICE", true, "Active", true},  // names match as the sign-in matches them
      {"bob", true, "Disabled", false},
      {"carol", false, nullptr, false},
  };
  // bob shows that a row is not enough: his is found, yet his status Disabled makes offline_ready
  // false.
  for (const auto& c : cases) {
    s = StatusJson({"--user", c.user});
    EXPECT_EQ(s["user"]["verifier_row"], c.row) << c.user << s.dump();
    EXPECT_EQ(s["user"]["status"], c.status) << c.user;
    EXPECT_EQ(s["user"]["offline_ready"], c.ready) << c.user;
  }
  std::string text;
  EXPECT_EQ(Ctl({"status", "--user", "bob"}, &text), 1);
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
    // No user is inserted: the file itself is unreadable to ctl, so it cannot even tell whether
    // alice has a row.
    ASSERT_TRUE(store.InitWithPath(key, folder_.Path("data/verifier.db")));
  }
  s = StatusJson({"--user", "alice"});
  EXPECT_TRUE(s["user"]["verifier_row"].is_null()) << s.dump();
  EXPECT_TRUE(s["user"]["offline_ready"].is_null());
  EXPECT_NE(s["user"]["note"].get<std::string>().find("encrypted"), std::string::npos);
}

// For each way the first connection fails, the connection block names the
// step, the host and port, and what to do; the status exits 1 (degraded).
// A name that does not resolve is tried in a mount namespace whose
// resolv.conf points at loopback, where no name server listens: no query
// leaves the machine.
TEST_F(CtlStatusTest, ConnectionBlockNamesWhatFailed) {
  testing::Emulator dir;
  ASSERT_TRUE(dir.started());
  const auto other_ca = folder_.root() / "other-ca.pem";
  {
    testing::Emulator stranger;  // a CA that did not sign the directory's certificate
    ASSERT_TRUE(stranger.started());
    // Copied inside the block, so that the rows below do not depend on the stranger's own file
    // once that emulator has ended.
    std::filesystem::copy_file(stranger.ca_file(), other_ca);
  }
  const auto resolv = folder_.root() / "resolv.conf";
  // One attempt of one second lets the lookup fail quickly, well inside the 60 seconds that the
  // loop waits for a recorded failure.
  WriteText(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // Each row fails for one cause: the untrusted row is enrolled, so only the CA is wrong; the row
  // that is not enrolled trusts the CA, so it gets as far as the handshake and its 401. The text
  // in result is looked for in the recorded result, the text in words in the explanation.
  struct Case {
    std::string name, domain;
    bool enrol, trusted, no_dns;
    std::string result, words;
  } cases[] = {
      {"refused", "127.0.0.1:1", false, true, false, "connect 127.0.0.1:1: Connection refused",
       "nothing listens on that port"},
      {"untrusted CA", dir.domain(), true, false, false, "certificate verify failed",
       "certificate is not trusted here"},
      {"not enrolled", dir.domain(), false, true, false, "bad handshake (HTTP 401)",
       "refused the device's signed key (HTTP 401)"},
      {"wrong domain", "no-such-host.invalid:8443", false, true, true,
       "resolve no-such-host.invalid: ", "does not resolve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Provision refuses a folder that is already provisioned, and the last row's agent_state.json
    // would satisfy the wait below at once. The resolver and CA files lie outside this folder and
    // stay.
    std::filesystem::remove_all(folder_.data());
    std::vector<std::string> provision{"provision", "--tenant", "acme", "--domain", c.domain};
    if (c.enrol) {
      provision.insert(provision.end(), {"--enrol", dir.admin_url()});
    }
    ASSERT_EQ(Ctl(provision), 0);
    WriteText(folder_.Path("device_status"), "init");  // past the first start's reboot
    // Set after provisioning, so a row's enrolment does not run under the CA that the row makes
    // wrong; the agent and the status calls after this line do.
    ca_file_ = c.trusted ? dir.ca_file().string() : other_ca.string();
    std::vector<std::string> argv{(BinaryDir() / "main/dedeza-zivodez").string()};
    if (c.no_dns) {
      // Put in front of the agent's path, which thus becomes $1 of the script while the resolver
      // file is $0. unshare and the shell each exec the next program, so the pid stays the same
      // and SIGTERM reaches the agent itself. The bind mount is seen only inside the new
      // namespace.
      argv.insert(argv.begin(),
                  {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                   "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"", resolv.string()});
    }
    Subprocess agent(argv, Env(), folder_.root() / (c.name + ".agent.out"));
    ASSERT_TRUE(Eventually(
        [&] {
          return ReadText(folder_.Path("agent_state.json")).find("\"ok\":false") !=
                 std::string::npos;
        },
        60s))
        << ReadText(folder_.root() / (c.name + ".agent.out"))
        << ReadText(folder_.Path("log/service.log"));
    Json s = StatusJson();
    EXPECT_EQ(s["exit_status"], 1) << s.dump(2);
    EXPECT_EQ(s["health"], "degraded");
    EXPECT_EQ(s["connection"]["ok"], false);
    EXPECT_EQ(s["connection"]["address"], c.domain);
    EXPECT_NE(s["connection"]["result"].get<std::string>().find(c.result), std::string::npos)
        << s["connection"].dump();
    EXPECT_NE(s["connection"]["explanation"].get<std::string>().find(c.words), std::string::npos)
        << s["connection"].dump();
    std::string text;
    EXPECT_EQ(Ctl({"status"}, &text), 1);
    EXPECT_NE(text.find("  last attempt: "), std::string::npos) << text;
    EXPECT_NE(text.find(" to " + c.domain), std::string::npos) << text;
    // Stopped within the row, so that the next one can remove the folder and provision it without
    // a live agent holding it.
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0);
  }
}

}  // namespace
}  // namespace dz::ctl
