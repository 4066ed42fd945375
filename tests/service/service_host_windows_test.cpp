// The Windows service host's handler and main-function body, driven
// directly: Wine's service control manager never delivers the shutdown
// control, and a console's Ctrl-C cannot be typed in a test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/service/service_host_windows.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

// Collects each status that the control reports, in place of a real service manager. The lock is
// needed because reports may come from the thread running the service body while the test reads
// them.
class ServiceHostTest : public ::testing::Test {
 protected:
  std::vector<SERVICE_STATUS> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  std::mutex mu_;
  std::vector<SERVICE_STATUS> reports_;
  // Declared last, so it is destroyed before the mutex and the list that its callback uses.
  ServiceControl control_{[this](const SERVICE_STATUS& s) {
    std::lock_guard lock(mu_);
    reports_.push_back(s);
  }};
};

TEST_F(ServiceHostTest, EachControlIsAnsweredAsTheHostPromises) {
  struct Case {
    const char* name;
    DWORD control;
    DWORD answer;
    bool stops;
  };
  const Case cases[] = {
      {"stop", SERVICE_CONTROL_STOP, NO_ERROR, true},
      {"shutdown", SERVICE_CONTROL_SHUTDOWN, NO_ERROR, true},
      {"interrogate", SERVICE_CONTROL_INTERROGATE, NO_ERROR, false},
      {"pause", SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, false},
      {"preshutdown", SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SERVICE_STATUS> reports;
    // A new control for each case; a stop asked for in one would otherwise still be set in the
    // next.
    ServiceControl control([&](const SERVICE_STATUS& s) { reports.push_back(s); });
    control.Report(SERVICE_RUNNING);
    EXPECT_EQ(HandleServiceControl(c.control, 0, nullptr, &control), c.answer);
    EXPECT_EQ(control.StopRequested(), c.stops);
    // The first report is the RUNNING made above. Only a control that stops adds another, so
    // interrogate is answered without a report.
    ASSERT_EQ(reports.size(), c.stops ? 2u : 1u);
    if (c.stops) {
      const SERVICE_STATUS& pending = reports.back();
      EXPECT_EQ(pending.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
      EXPECT_GT(pending.dwWaitHint, 5'000u);  // covers Stop's own bound
      EXPECT_EQ(pending.dwCheckPoint, 1u);
      EXPECT_EQ(pending.dwControlsAccepted, 0u);
    }
  }
}

TEST_F(ServiceHostTest, ASecondStopControlReportsNothingNew) {
  control_.Report(SERVICE_RUNNING);
  EXPECT_EQ(HandleServiceControl(SERVICE_CONTROL_STOP, 0, nullptr, &control_), NO_ERROR);
  EXPECT_EQ(HandleServiceControl(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, &control_), NO_ERROR);
  // RUNNING and one STOP_PENDING: the shutdown after the stop is answered with NO_ERROR but does
  // not start the sequence again.
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(ServiceHostTest, ShutdownRunsTheProgramsStopAndReportsEveryState) {
  dz::testing::ScratchDataFolder folder;  // run() finds no status file and idles
  utils::DeviceStatusStore status;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> cancelled{false};
  // Wraps the real cancel to record that the program's own stop path called it.
  Program program({}, status, ctx, [&cancelled, cancel = cancel] {
    cancelled = true;
    cancel();
  });

  // Starts as a failure, so success at the end can only come from RunUnderControl.
  Status result = Fail(Error("not run"));
  // RunUnderControl returns only once the service has stopped, so it needs a thread of its own
  // while the test plays the service manager.
  std::thread main([&] { result = RunUnderControl(program, control_); });
  ASSERT_TRUE(dz::testing::Eventually(
      [&] { return control_.LastStatus().dwCurrentState == SERVICE_RUNNING; }));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(control_.LastStatus().dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));

  EXPECT_EQ(HandleServiceControl(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, &control_), NO_ERROR);
  // result is a plain variable written by that thread; it may be read only after the join.
  main.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(cancelled);

  std::vector<DWORD> states;
  for (const SERVICE_STATUS& s : Reports()) states.push_back(s.dwCurrentState);
  EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING,
                                        SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  const auto reports = Reports();
  EXPECT_GT(reports[0].dwWaitHint, 0u);
  EXPECT_EQ(reports[0].dwControlsAccepted, 0u);
  EXPECT_EQ(reports[3].dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(reports[3].dwCheckPoint, 0u);
  // A wait of zero only asks whether the stop has already been marked as finished.
  EXPECT_TRUE(control_.WaitStopped(std::chrono::milliseconds(0)));
}

TEST_F(ServiceHostTest, CtrlCAsksForTheStopAndReturnsAtOnce) {
  EXPECT_TRUE(HandleConsoleControl(control_, CTRL_C_EVENT));
  EXPECT_TRUE(control_.StopRequested());
  // Nothing has marked the service stopped, so a handler that waited here would have held up the
  // test's own thread.
  EXPECT_FALSE(control_.WaitStopped(std::chrono::milliseconds(0)));
}

// Windows ends the process once the handler of a close event returns, so the handler must hold on
// until MarkStopped.
TEST_F(ServiceHostTest, ClosingTheConsoleWaitsForTheStopSequence) {
  std::atomic<bool> returned{false};
  std::thread handler([&] {
    EXPECT_TRUE(HandleConsoleControl(control_, CTRL_CLOSE_EVENT));
    returned = true;
  });
  ASSERT_TRUE(dz::testing::Eventually([&] { return control_.StopRequested(); }));
  // The stop has been asked for but not finished, so the handler must still be waiting.
  EXPECT_FALSE(returned);
  control_.MarkStopped();
  handler.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace dz::service
