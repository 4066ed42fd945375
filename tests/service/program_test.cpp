/*
 * Runs a Program made of hand-written StartupSteps in a scratch data folder and checks the order
 * of its startup, what ends it early, what it cleans up and how long Stop may take. The tests seed
 * device_status first, then call Start, and the steps record what they saw in locals captured by
 * reference. Those locals are written on the program's side, so a test waits with WaitRunReturned
 * or Eventually before it reads them. The outcome is then read from the locals, the data folder
 * and the service log.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/service/service_log.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

using namespace std::chrono_literals;
using dz::testing::ReadText;
using dz::testing::ScratchDataFolder;
using dz::testing::WriteText;

class ProgramTest : public ::testing::Test {
 protected:
  // Loggers keep the first log path they are given for the life of the
  // process, so read wherever the service logger writes.
  static std::string ServiceLog() { return ReadText(Log().path()); }

  // Declared first, so it is built before status_ and stop_ and removed after them.
  ScratchDataFolder folder_;
  utils::DeviceStatusStore status_;
  std::pair<Context, CancelFunc> stop_ = Context::WithCancel(Context::Background());
};

// The websocket step never looks at its context, so cancelling cannot end it and Stop has to give
// up after the 300ms passed to the program.
TEST_F(ProgramTest, StopReturnsWithinItsBoundWhileAThreadHangs) {
  WriteText(folder_.Path("device_status"), "reboot_needed");
  std::atomic<bool> release{false};
  // Atomic because the three steps count themselves in from their own threads.
  std::atomic<int> started{0};
  StartupSteps steps;
  steps.ipc_thread = [&](const Context& ctx) {
    ++started;
    ctx.Wait();
  };
  steps.websocket_thread = [&](const Context&) {  // ignores the context
    ++started;
    while (!release) std::this_thread::sleep_for(5ms);
  };
  steps.sync_thread = [&](const Context& ctx) {
    ++started;
    ctx.Wait();
  };
  Program program(steps, status_, stop_.first, stop_.second, 300ms);
  ASSERT_TRUE(program.Start());
  // Stop must find all three steps running; called sooner, it might not meet the hanging one and
  // would have nothing to time out on.
  ASSERT_TRUE(dz::testing::Eventually([&] { return started == 3; }));
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "init");

  auto begin = Clock::now();
  ASSERT_TRUE(program.Stop());
  auto took = Clock::now() - begin;
  // The lower bound shows that Stop did wait for the thread; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  std::string log = ServiceLog();
  EXPECT_NE(log.find("msg=\"stopping service timeout\""), std::string::npos);
  EXPECT_LT(log.find("stopping service timeout"), log.find("====== Stop service: 1.0.0-00220"));
  // Lets the hanging step end, and waits for the run to return, before the locals that the steps
  // refer to go out of scope.
  release = true;
  program.WaitRunReturned();
}

TEST_F(ProgramTest, StepsRunInOrderAndFailuresEndTheSequence) {
  WriteText(folder_.Path("device_status"), "staged");
  std::string order;
  StartupSteps steps;
  steps.update_config = [&] {
    order += "config,";
    return Ok();
  };
  // False lets the startup go on to the databases; true ends it, as the changed-signature test
  // shows.
  steps.check_device_signature = [&]() -> Result<bool> {
    order += "sig,";
    return false;
  };
  steps.init_random_db = [&] {
    order += "random,";
    return Ok();
  };
  // The failure that ends the sequence: the two steps set below would add "upgraded," and "ipc,"
  // to the order, and neither may appear.
  steps.init_activity_db = [&]() -> Status {
    order += "activity,";
    return Fail(Error("disk full"));
  };
  steps.update_if_agent_upgraded = [&] { order += "upgraded,"; };
  steps.ipc_thread = [&](const Context&) { order += "ipc,"; };
  Program program(steps, status_, stop_.first, stop_.second);
  ASSERT_TRUE(program.Start());
  program.WaitRunReturned();
  EXPECT_EQ(order, "config,sig,random,activity,");
  EXPECT_NE(ServiceLog().find("msg=\"Unable to init activity db (disk full)\""), std::string::npos);
  // Stop still succeeds when the run has already ended by itself.
  ASSERT_TRUE(program.Stop());
}

// A true answer from the signature check leads to do_quit instead of the threads, and the new
// status replaces "approved" on disk.
TEST_F(ProgramTest, ChangedSignatureMarksTheDeviceAndRunsRemoval) {
  WriteText(folder_.Path("device_status"), "approved");
  bool quit = false, thread = false;
  StartupSteps steps;
  steps.check_device_signature = []() -> Result<bool> { return true; };
  steps.do_quit = [&] { quit = true; };
  steps.ipc_thread = [&](const Context&) { thread = true; };
  Program program(steps, status_, stop_.first, stop_.second);
  ASSERT_TRUE(program.Start());
  program.WaitRunReturned();
  EXPECT_TRUE(quit);
  EXPECT_FALSE(thread);
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "device_signature_changed");
}

// A stale temporary of an atomic replace (the process died before its
// rename) is gone before any step could write the folder.
TEST_F(ProgramTest, StartUpRemovesStaleTemporariesOfTheDataFolder) {
  WriteText(folder_.Path("device_status"), "staged");
  // The two names differ only in the sixteen hex digits before ".tmp"; the clean-up has to tell
  // them apart by that part.
  const std::string stale = folder_.Path(".device_status.00000000deadbeef.tmp");
  const std::string kept = folder_.Path(".device_status.tmp");
  WriteText(stale, "appr");
  WriteText(kept, "not ours");
  // Starts as true, so the test also fails if the first step never runs.
  bool stale_at_first_step = true;
  StartupSteps steps;
  steps.update_config = [&] {
    stale_at_first_step = std::filesystem::exists(stale);
    return Ok();
  };
  steps.check_device_signature = []() -> Result<bool> { return false; };
  Program program(steps, status_, stop_.first, stop_.second);
  ASSERT_TRUE(program.Start());
  program.WaitRunReturned();
  EXPECT_FALSE(stale_at_first_step);
  EXPECT_TRUE(std::filesystem::exists(kept));
  // The half-written "appr" was dropped and not moved over the real status.
  EXPECT_EQ(ReadText(folder_.Path("device_status")), "staged");
  std::string logged = "msg=";  // quoted as the log quotes it (a Windows path's \ doubles)
  logger::AppendValue(logged, "Removed stale temporary file '" + stale + "'");
  EXPECT_NE(ServiceLog().find(logged), std::string::npos) << ServiceLog();
  ASSERT_TRUE(program.Stop());
}

// Downloaded installers of an earlier run are gone before the first step,
// whatever is inside; a link inside leads the deletion nowhere else.
TEST_F(ProgramTest, StartUpDeletesTheInstallersFolder) {
  WriteText(folder_.Path("device_status"), "staged");
  dz::testing::TempDir outside;
  WriteText(outside.Sub("keep.deb"), "not the agent's");
  // A folder within the folder, so deleting only the top level's files would not be enough.
  std::filesystem::create_directories(folder_.Path("installers/old"));
  WriteText(folder_.Path("installers/installer-0000abcd.deb"), "package");
  WriteText(folder_.Path("installers/old/partial"), "pa");
  // Wine makes no symbolic links ("function not implemented"): there the
  // folder is deleted without one inside.
  std::error_code no_links;
  std::filesystem::create_directory_symlink(outside.path(), folder_.Path("installers/link"),
                                            no_links);
  if (no_links) {
    EXPECT_EQ(no_links, std::errc::function_not_supported) << no_links.message();
  }
  bool installers_at_first_step = true;
  StartupSteps steps;
  steps.update_config = [&] {
    // symlink_status does not follow links, so even a dangling link left under this name would
    // count as still there.
    installers_at_first_step =
        std::filesystem::exists(std::filesystem::symlink_status(folder_.Path("installers")));
    return Ok();
  };
  steps.check_device_signature = []() -> Result<bool> { return false; };
  Program program(steps, status_, stop_.first, stop_.second);
  ASSERT_TRUE(program.Start());
  program.WaitRunReturned();
  EXPECT_FALSE(installers_at_first_step);
  EXPECT_EQ(ReadText(outside.Sub("keep.deb")), "not the agent's");
  ASSERT_TRUE(program.Stop());
}

}  // namespace
}  // namespace dz::service
