// The real agent binary in a scratch data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "lib/base/context.h"

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

using namespace std::chrono_literals;
using dz::testing::BinaryDir;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::ScratchDataFolder;
using dz::testing::Subprocess;
using dz::testing::WriteText;

class AgentTest : public ::testing::Test {
 protected:
  std::unique_ptr<Subprocess> StartAgent() {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{(BinaryDir() / "main/dedeza-zivodez").string()},
        std::map<std::string, std::string>{{"PROGRAMDATA", folder_.root().string()}},
        folder_.root() / "stdout.txt");
  }
  std::string Log() const { return ReadText(folder_.Path("log/service.log")); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  // SIGTERM, then the exit code.
  int StopAgent(Subprocess& agent) {
    agent.Signal(SIGTERM);
    return agent.Wait(10s).value_or(-1);
  }
  std::string Status() const { return ReadText(folder_.Path("device_status")); }

  ScratchDataFolder folder_;
};

TEST_F(AgentTest, NewlyInstalledBecomesRebootNeededThenInitAtStop) {
  WriteText(folder_.Path("device_status"), "newly_installed");
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return Status() == "reboot_needed"; })) << Log();
  EXPECT_TRUE(LogHas("msg=\"Service start with status 'newly_installed'\""));
  EXPECT_EQ(StopAgent(*agent), 0);
  EXPECT_EQ(Status(), "init");
  EXPECT_TRUE(LogHas("msg=\"====== Stop service: 1.0.0-00220 ======\""));
  EXPECT_NE(ReadText(folder_.Path("log/stderr.txt")).find("Init at "), std::string::npos);
}

TEST_F(AgentTest, TerminalStatusesIdleAndStopAtOnce) {
  for (const char* status : {"removed", "device_signature_changed", "device_uuid_duplicated"}) {
    WriteText(folder_.Path("device_status"), status);
    auto agent = StartAgent();
    ASSERT_TRUE(Eventually([&] { return LogHas(std::string("start with status '") + status); }));
    EXPECT_FALSE(std::filesystem::exists(folder_.Path("random.db"))) << status;
    auto begin = Clock::now();
    EXPECT_EQ(StopAgent(*agent), 0);
    EXPECT_LT(Clock::now() - begin, 3s) << "no thread to wait for";
    EXPECT_EQ(Status(), status);
  }
}

TEST_F(AgentTest, MissingStatusFileEndsTheSequence) {
  auto agent = StartAgent();
  ASSERT_TRUE(Eventually([&] { return LogHas("ReloadDeviceStatus failed ("); })) << Log();
  EXPECT_TRUE(LogHas("no such file or directory"));
  EXPECT_FALSE(LogHas("Service start with status"));
  EXPECT_EQ(StopAgent(*agent), 0);
  EXPECT_EQ(Status(), "<missing>") << "the agent creates no status file";
}

TEST_F(AgentTest, MissingLogFolderLeavesItIdleWritingNothing) {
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
  EXPECT_EQ(Status(), "newly_installed");
}

}  // namespace
}  // namespace dz::service
