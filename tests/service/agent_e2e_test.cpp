// The real agent binary in a scratch data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "lib/base/context.h"
#include "lib/db/activity_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/ipc/socket.h"
#include "lib/service/service.h"

#include "tests/support/fake_root.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::Eventually;
using dz::testing::FakeRoot;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::ScratchDataFolder;
using dz::testing::Subprocess;
using dz::testing::WriteText;

// Gives each test a fake machine and a data folder prepared up to the device status, which is left
// out on purpose: a test writes the status it wants before StartAgent, or omits it to see the
// start-up sequence end early. The agent's results are then read from its files and log.
class AgentTest : public ::testing::Test {
 protected:
  // The agent runs on a fixed machine (DZ_SYSTEM_ROOT) whose signature the
  // installation has stored, as every start checks it.
  void SetUp() override {
    machine_.VirtualMachine("3d1219c7c4c5404aaa1f6d2a48adfda4", "1656634596011188");
    // Its accounts: the sign-in refuses what it cannot check against them.
    machine_.File("etc/passwd",
                  "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/bash\n");
    // The stored signature is taken from the same fake machine the agent will run on, so the
    // start-up check passes unless a test alters or removes the file.
    auto sig = CollectSignature();
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_TRUE(device_uuid::SaveToFile(folder_.Path("device_signature"), *sig));
    WriteText(folder_.Path("config_version"), "4");
  }
  Result<device_uuid::DeviceSignature> CollectSignature() const {
    // The signature is collected inside the test process, which needs the fake root in its own
    // environment for the length of this call; the agent gets it through StartAgent.
    ScopedEnv root("DZ_SYSTEM_ROOT", machine_.root());
    return device_uuid::CollectDeviceSignature();
  }
  std::unique_ptr<Subprocess> StartAgent() {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{(BinaryDir() / "main/dedeza-zivodez").string()},
        std::map<std::string, std::string>{{"PROGRAMDATA", folder_.root().string()},
                                           {"DZ_SYSTEM_ROOT", machine_.root()},
                                           {"DZ_SOCKET_PATH", SocketPath()}},
        folder_.root() / "stdout.txt");
  }
  std::string SocketPath() const { return (folder_.root() / "dz.sock").string(); }
  std::string Log() const { return ReadText(folder_.Path("log/service.log")); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // SIGTERM, then the exit code.
  int StopAgent(Subprocess& agent) {
    agent.Signal(SIGTERM);
    // An agent that has not ended within 10 seconds gives -1, so a test comparing with 0 fails
    // instead of hanging.
    return agent.Wait(10s).value_or(-1);
  }
  std::string Status() const { return ReadText(folder_.Path("device_status")); }

  FakeRoot machine_;
  ScratchDataFolder folder_;
};

TEST_F(AgentTest, NewlyInstalledBecomesRebootNeededThenInitAtStop) {
  // The status moves twice: starting turns newly_installed into reboot_needed, and the stop then
  // turns that into init, as if the reboot had been the reason for stopping.
  WriteText(folder_.Path("device_status"), "newly_installed");
  // As an earlier version left them: open to every local user.
  WriteText(folder_.Path("log/stderr.txt"), "earlier run\r\n");
  // Opened up on purpose, so that the 0700 and 0600 checked below can only come from the agent
  // tightening them at its start.
  std::filesystem::permissions(folder_.Path("log"), std::filesystem::perms(0755));
  std::filesystem::permissions(folder_.Path("log/stderr.txt"), std::filesystem::perms(0644));
  auto agent = StartAgent();
  // The new status doubles as the signal that start-up has got far enough for the permissions and
  // the log to be checked.
  ASSERT_TRUE(Eventually([&] { return Status() == "reboot_needed"; })) << Log();
  // The logs name users and their activity: the service's alone.
  EXPECT_EQ(std::filesystem::status(folder_.Path("log")).permissions(),
            std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(folder_.Path("log/stderr.txt")).permissions(),
            std::filesystem::perms(0600));
  EXPECT_TRUE(LogHas("msg=\"Service start with status 'newly_installed'\""));
  EXPECT_TRUE(Eventually([&] {
    return std::filesystem::exists(folder_.Path("random.db")) &&
           std::filesystem::exists(folder_.Path("activity.db"));
  })) << "the local databases are opened before the threads start";
  EXPECT_EQ(StopAgent(*agent), 0);
  EXPECT_EQ(Status(), "init");
  EXPECT_TRUE(LogHas("msg=\"====== Stop service: 1.0.0-00220 ======\""));
  // Looks for text within the file, not for equality, because the file already held a line before
  // this start.
  EXPECT_NE(ReadText(folder_.Path("log/stderr.txt")).find("Init at "), std::string::npos);
}

TEST_F(AgentTest, TerminalStatusesIdleAndStopAtOnce) {
  // All three rounds share one folder and one growing log. Each waits for its own status in the
  // message, so a line from an earlier round can't satisfy it.
  for (const char* status : {"removed", "device_signature_changed", "device_uuid_duplicated"}) {
    WriteText(folder_.Path("device_status"), status);
    auto agent = StartAgent();
    ASSERT_TRUE(Eventually([&] { return LogHas(std::string("start with status '") + status); }));
    // A terminal status must stop the sequence before the databases are opened; as the folder is
    // shared, a file created in one round would also fail the later ones.
    EXPECT_FALSE(std::filesystem::exists(folder_.Path("random.db"))) << status;
    auto begin = Clock::now();
    EXPECT_EQ(StopAgent(*agent), 0);
    EXPECT_LT(Clock::now() - begin, 3s) << "no thread to wait for";
    EXPECT_EQ(Status(), status);
  }
}

TEST_F(AgentTest, MissingStatusFileEndsTheSequence) {
  // No status was written, so the start fails on reading it and never gets to the line that
  // announces the status.
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("ReloadDeviceStatus failed ("); })) << Log();
  EXPECT_TRUE(LogHas("no such file or directory"));
  EXPECT_FALSE(LogHas("Service start with status"));
  EXPECT_EQ(StopAgent(*agent), 0);
  EXPECT_EQ(Status(), "<missing>") << "the agent creates no status file";
}

TEST_F(AgentTest, MissingLogFolderLeavesItIdleWritingNothing) {
  // Without this folder there is no service.log to poll, so the test follows the agent's standard
  // output instead.
  std::filesystem::remove_all(folder_.Path("log"));
  WriteText(folder_.Path("device_status"), "newly_installed");
  auto agent = StartAgent();
  std::string out = (folder_.root() / "stdout.txt").string();
  ASSERT_TRUE(
      Eventually([&] { return ReadText(out).find("InitStdErrFile failed") != std::string::npos; }));
  EXPECT_NE(ReadText(out).find("Failed to change log folder to proper permission"),
            std::string::npos);
  EXPECT_EQ(StopAgent(*agent), 0);
  EXPECT_FALSE(std::filesystem::exists(folder_.Path("log")));
  // Still newly_installed: the agent gave up before the step that would have made it
  // reboot_needed, and the stop did not move it on either.
  EXPECT_EQ(Status(), "newly_installed");
}

TEST_F(AgentTest, TheFirstStartOfAVersionRecordsOneUpgrade) {
  WriteText(folder_.Path("device_status"), "staged");
  // Opens the activity database afresh at each call; it is used after the agent has stopped, so
  // the list is final for that start.
  auto events = [&] {
    db::activityDb cache;
    EXPECT_TRUE(cache.InitWithPath(folder_.Path("activity.db")));
    std::vector<std::string> out;
    for (const auto& r : cache.ListActivityCache(100).rows) out.push_back(r.Event);
    return out;
  };
  // The second pass begins with agent_version already holding the running version, and the cache
  // must still contain the single event from the first.
  for (int start = 0; start < 2; ++start) {
    auto agent = StartAgent();
    // This start's own line (the log keeps the earlier starts' lines).
    ASSERT_TRUE(Eventually([&] {
      // Counts the start lines in the whole log: pass 0 waits for one and pass 1 for two, so the
      // line left by the first start can't end the second wait too early.
      const std::string log = Log();
      size_t n = 0;
      for (size_t p = log.find("[syncThread] start"); p != std::string::npos;
           p = log.find("[syncThread] start", p + 1)) {
        ++n;
      }
      return n == static_cast<size_t>(start + 1);
    })) << Log();
    EXPECT_EQ(StopAgent(*agent), 0);
    EXPECT_EQ(events(), std::vector<std::string>{"agent_upgraded"}) << "start " << start;
    EXPECT_EQ(ReadText(folder_.Path("agent_version")), "1.0.0-00220");
  }
}

// Start-up steps 8 and 9: the hardware fingerprint.

TEST_F(AgentTest, ChangedSignatureMarksTheDeviceAndStartsNothing) {
  WriteText(folder_.Path("device_status"), "approved");
  // Disks and network addresses are kept as they are, so the changed bios_uuid alone has to be
  // enough to mark the device.
  auto current = CollectSignature().value();
  ASSERT_TRUE(device_uuid::SaveToFile(folder_.Path("device_signature"),
                                      {"other-machine", current.DiskUuids, current.MacAddrs}));
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "device_signature_changed"; })) << Log();
  // The status is written early; the extra second gives any thread started by mistake time to show
  // up in the log or delay the stop.
  std::this_thread::sleep_for(1s);
  auto begin = Clock::now();
  EXPECT_EQ(StopAgent(*agent), 0);
  EXPECT_LT(Clock::now() - begin, 3s) << "no thread to wait for";
  // The altered signature has been replaced by the current one, which is why the second start
  // below passes the check.
  EXPECT_EQ(ReadText(folder_.Path("device_signature")), device_uuid::SignatureText(current));
  EXPECT_TRUE(LogHas("msg=\"Compare Signature:\""));
  // The quotes of the JSON appear with backslashes because the log writes the message as a quoted
  // value.
  EXPECT_TRUE(LogHas("old: {\\\"bios_uuid\\\":\\\"other-machine\\\""));
  // Has to be checked before the second start, since that one does write this line to the same
  // log.
  EXPECT_FALSE(LogHas("Service start with status")) << Log();

  // The fresh signature was stored: the next start passes the check and idles
  // in the status the change left.
  agent = StartAgent();
  ASSERT_TRUE(Eventually([&] {
    return LogHas("Service start with status 'device_signature_changed'");
  })) << Log();
  EXPECT_EQ(StopAgent(*agent), 0);
  // The log covers both runs, so this rules out a failed check in either of them: a changed
  // signature is reported as a difference, not as an error.
  EXPECT_FALSE(LogHas("checkDeviceSignature failed"));
  EXPECT_EQ(Status(), "device_signature_changed");
  EXPECT_EQ(ReadText(folder_.Path("device_signature")), device_uuid::SignatureText(current));
}

TEST_F(AgentTest, MissingSignatureFileEndsTheSequenceWritingNothing) {
  // A missing signature is treated differently from a changed one: the sequence ends with an
  // error, the status stays approved and no fresh signature is stored in its place.
  std::filesystem::remove(folder_.Path("device_signature"));
  WriteText(folder_.Path("device_status"), "approved");
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("checkDeviceSignature failed ("); })) << Log();
  // Leaves time for a late write, so the unchanged files below mean more than that the agent was
  // stopped early.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(StopAgent(*agent), 0);
  EXPECT_TRUE(LogHas(fmt::format("checkDeviceSignature failed (open {}: no such file or directory)",
                                 folder_.Path("device_signature"))))
      << Log();
  EXPECT_FALSE(LogHas("Service start with status"));
  EXPECT_EQ(ReadText(folder_.Path("device_signature")), "<missing>");
  EXPECT_EQ(Status(), "approved");
}

}  // namespace
}  // namespace dz::service

namespace dz::service {
namespace {

TEST(AgentWithoutDataFolder, CreatesNothingAndIdles) {
  // PROGRAMDATA exists but is empty, unlike in the AgentTest fixture, so the agent finds no data
  // folder. With no log to read, its standard output shows how far it got.
  dz::testing::TempDir program_data;
  dz::testing::Subprocess agent({(dz::testing::BinaryDir() / "main/dedeza-zivodez").string()},
                                {{"PROGRAMDATA", program_data.path().string()},
                                 {"DZ_SOCKET_PATH", program_data.Sub("dz.sock")}},
                                program_data.Sub("stdout.txt"));
  ASSERT_TRUE(dz::testing::Eventually([&] {
    return dz::testing::ReadText(program_data.Sub("stdout.txt")).find("InitStdErrFile failed") !=
           std::string::npos;
  }));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(std::chrono::seconds(10)), 0);
  EXPECT_FALSE(std::filesystem::exists(program_data.path() / "Brevane"))
      << "the installation provides the data folder, never the agent";
}

}  // namespace
}  // namespace dz::service

namespace dz::service {
namespace {

// The sign-in channel of the real agent, driven by the real signin-client.
TEST_F(AgentTest, SignInSocketServesAndAHeldConnectionDoesNotDelayTheStop) {
  WriteText(folder_.Path("device_status"), "init");
  auto agent = StartAgent();
  // The socket file is the sign that the agent listens; running the client earlier would fail for
  // lack of anything to connect to.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(SocketPath()); })) << Log();
  std::string client = (BinaryDir() / "tools/signin_client/signin-client").string();
  auto run = [&](std::vector<std::string> args, const std::string& out) {
    // Puts the program and socket path in front, so {"auth", "alice"} runs as signin-client
    // --socket <path> auth alice. Each call names its own output file, which keeps the answers
    // apart.
    args.insert(args.begin(), {client, "--socket", SocketPath()});
    Subprocess p(args, {}, (folder_.root() / out).string());
    // A client that hangs for 30 seconds yields -1, which differs from both exit codes expected
    // below.
    return p.Wait(std::chrono::seconds(30)).value_or(-1);
  };
  // Not being ready is a normal answer and not a failure, so the client exits with 0 and the state
  // has to be read from its output.
  EXPECT_EQ(run({"check-master-key"}, "master.out"), 0);
  EXPECT_NE(ReadText(folder_.root() / "master.out").find("ready: false"), std::string::npos);
  // No cloud session and no verifier database yet: the lookup times out.
  EXPECT_EQ(run({"auth", "alice"}, "auth.out"), 1);
  EXPECT_NE(ReadText(folder_.root() / "auth.out").find("code 6: request server failed"),
            std::string::npos);
  EXPECT_EQ(
      run({"add-activity", "0", "-1", "alice", "user_login_failed", "alice", "pc"}, "activity.out"),
      0);

  // A client that connects and never lets go.
  auto held = ipc::Dial(SocketPath());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE((*held)
                  ->Write(std::string(R"({"action":"check_login","data":{"process_id":1}})") +
                          std::string(ipc::kDelimiter))
                  .has_value());
  char buf[256];
  // A reply proves that the agent is already serving this connection. Without the read, the stop
  // could come while the connection was still waiting to be accepted, and nothing would be held
  // open.
  ASSERT_GT((*held)->Read(std::span<char>(buf, sizeof(buf))).value_or(0), 0u);
  // held is still in scope here, so the connection stays open on the client's side through the
  // whole stop.
  EXPECT_EQ(StopAgent(*agent), 0);
  // Logged only when the thread ended within the stop's wait, which it could
  // not while the held connection kept it open.
  EXPECT_TRUE(LogHas("[ipcThread] stopped")) << Log();
  // An orderly stop takes the socket file away with it.
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

}  // namespace
}  // namespace dz::service
