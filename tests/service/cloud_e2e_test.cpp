// The real agent binary's cloud thread, in a scratch data folder.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/device_uuid/device_uuid.h"
#include "tests/support/fake_root.h"
#include "tests/support/redial_log.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::ScopedEnv;
using dz::testing::WriteText;

// Runs the built binary as a child process on a fake machine and judges it by its log file, its
// exit code and the waits read from the log. The fake root and the data folder belong to the
// fixture, so each test starts with its own.
class CloudAgentTest : public ::testing::Test {
 protected:
  // The signature is collected here under the same fake root that the child gets later, so the
  // saved file describes the machine the agent will see. The root is set through a local of this
  // method, which is why StartAgent hands it to the child again.
  void SetUp() override {
    machine_.VirtualMachine("3d1219c7c4c5404aaa1f6d2a48adfda4", "1656634596011188");
    ScopedEnv root("DZ_SYSTEM_ROOT", machine_.root());
    auto sig = device_uuid::CollectDeviceSignature();
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_TRUE(device_uuid::SaveToFile(folder_.Path("device_signature"), *sig));
    WriteText(folder_.Path("config_version"), "4");
  }
  std::unique_ptr<dz::testing::Subprocess> StartAgent() {
    return std::make_unique<dz::testing::Subprocess>(
        std::vector<std::string>{(BinaryDir() / "main/dedeza-zivodez").string()},
        std::map<std::string, std::string>{
            {"PROGRAMDATA", folder_.root().string()},
            {"DZ_SYSTEM_ROOT", machine_.root()},
            {"DZ_SOCKET_PATH", (folder_.root() / "agent.sock").string()}},
        folder_.root() / "stdout.txt");
  }
  // Reads the file again on each call, so a polling condition sees lines the agent has added
  // since.
  std::string Log() const { return ReadText(folder_.Path("log/service.log")); }
  std::vector<double> Sleeps() const { return dz::testing::RedialWaits(Log()); }

  dz::testing::FakeRoot machine_;
  dz::testing::ScratchDataFolder folder_;
};

TEST_F(CloudAgentTest, MissingTenantBacksOffAndStopsPromptly) {
  WriteText(folder_.Path("device_status"), "staged");
  auto agent = StartAgent();
  // The six waits add up to at most 0 + 1 + 3 + 7 + 10 + 10 = 31 s, which leaves ample room within
  // 90 s on a slow machine.
  ASSERT_TRUE(Eventually([&] { return Sleeps().size() >= 6; }, 90s)) << Log();
  // Each wait is drawn in the upper half below its bound: 1, 3, 7, 10, 10 s.
  auto sleeps = Sleeps();
  EXPECT_EQ(sleeps[0], 0);
  const double bounds[] = {1, 3, 7, 10, 10};
  for (int i = 0; i < 5; ++i) {
    EXPECT_GE(sleeps[i + 1], bounds[i] / 2) << i;
    EXPECT_LE(sleeps[i + 1], bounds[i]) << i;
  }
  EXPECT_NE(Log().find("GetConfig for tenant failed"), std::string::npos);
  EXPECT_NE(Log().find("collectConnectionInfo failed: "), std::string::npos);
  agent->Signal(SIGTERM);
  // A wait that yields no exit code becomes -1, so an agent still running after 10 s fails the
  // check just as a non-zero exit does.
  EXPECT_EQ(agent->Wait(10s).value_or(-1), 0);
  EXPECT_NE(Log().find("[websocketThreads] stopped"), std::string::npos) << Log();
}

}  // namespace
}  // namespace dz::service
