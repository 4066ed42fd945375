/*
 * Detects Wine and reruns the current gtest test in a child process. The parent passes the test's
 * name twice: as the filter that selects the test, and in an environment variable by which the
 * child knows its role.
 */
#include "tests/support/wine_gap_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdlib>

#include "lib/base/utf16_windows.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::testing {
namespace {

constexpr char kChildVariable[] = "DZ_WINE_GAP_CHILD";

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Empty when no test is running.
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
}

std::string SelfPath() {
  // Room for the longest path Windows allows; resize then cuts it to the length returned.
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return Narrow(path);
}

}  // namespace

bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool OnRealWindows() {
  const char* real = std::getenv("DZ_REAL_WINDOWS");
  // Wine overrules the variable, even when it is set to 1.
  return real && std::string(real) == "1" && !UnderWine();
}

bool InWineGapChild() {
  const char* child = std::getenv(kChildVariable);
  return child && CurrentTestName() == child;
}

ChildRun RunCurrentTestInChild() {
  TempDir dir;
  std::string log = dir.Sub("child.log");
  std::string name = CurrentTestName();
  Subprocess child({SelfPath(), "--gtest_filter=" + name}, {{kChildVariable, name}}, log);
  ChildRun run;
  run.exit_code = child.Wait(std::chrono::minutes(2));
  // Ends a child that outlasted the wait, while exit_code stays nullopt.
  if (!run.exit_code) child.Signal(9);
  run.output = ReadText(log);
  return run;
}

}  // namespace dz::testing
