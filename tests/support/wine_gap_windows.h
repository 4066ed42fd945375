// Running under Wine, and the child runs of the "Wine gap" tests.
//
// A Wine-gap test pins one call that Wine gets wrong (and that a fake
// therefore stands in for): it runs the real call in a child process, since a
// broken call may abort, and asserts today's broken answer. When Wine fixes
// the call the test fails, and the fake for that call can go.
//
//   TEST(WineGap, Something) {
//     if (InWineGapChild()) ExitProcess(ObserveTheCall());   // the child
//     if (!UnderWine()) GTEST_SKIP() << "...";
//     auto run = RunCurrentTestInChild();
//     EXPECT_EQ(run.exit_code, kBrokenAnswer) << run.output;
//   }

#ifndef DZ_TESTS_SUPPORT_WINE_GAP_WINDOWS_H_
#define DZ_TESTS_SUPPORT_WINE_GAP_WINDOWS_H_

#include <optional>
#include <string>

namespace dz::testing {

// How Wine ends a process that calls a function it does not implement
// (EXCEPTION_WINE_STUB), after saying "Call from ... to unimplemented
// function <dll>.<name>, aborting" on Wine's own standard error (not the
// process's redirected handle).
inline constexpr unsigned kWineUnimplementedExit = 0x80000100u;

// True when this process runs under Wine (ntdll exports wine_get_version).
bool UnderWine();

// True when the tester says this is a real Windows machine (DZ_REAL_WINDOWS=1):
// the contract cases that need one run only then.
bool OnRealWindows();

// True in the child run that RunCurrentTestInChild started for this test.
bool InWineGapChild();

struct ChildRun {
  std::optional<int> exit_code;  // nullopt: still running after two minutes (killed)
  std::string output;            // what the child printed
};
// Runs the current test again in a child process of this test binary, with
// InWineGapChild() true there.
ChildRun RunCurrentTestInChild();

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_WINE_GAP_WINDOWS_H_
