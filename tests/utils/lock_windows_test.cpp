// Wine gap of the file lock: a lock that waits (no
// LOCKFILE_FAIL_IMMEDIATELY) on an overlapped handle is left pending and its
// event never fires, even once the holder unlocks. lib/utils/lock_windows.cpp
// and instance_lock_windows.cpp therefore only ever try immediately and try
// again. On Windows the event fires as soon as the holder lets go.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/base/utf16_windows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wine_gap_windows.h"

namespace dz::utils {
namespace {

HANDLE OpenShared(const std::string& path) {
  return CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

// What a waiting lock does once the holder unlocks: the wait's result on
// its event within `limit` (WAIT_OBJECT_0 when it fired).
DWORD WaitingLockAfterUnlock(const std::string& path, DWORD limit) {
  HANDLE holder = OpenShared(path);
  HANDLE waiter = OpenShared(path);
  EXPECT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_NE(waiter, INVALID_HANDLE_VALUE);
  OVERLAPPED held{};
  EXPECT_TRUE(
      LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &held));
  OVERLAPPED waiting{};
  waiting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  BOOL locked = LockFileEx(waiter, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &waiting);
  EXPECT_FALSE(locked);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  OVERLAPPED unlock{};
  EXPECT_TRUE(UnlockFileEx(holder, 0, 1, 0, &unlock));
  DWORD waited = WaitForSingleObject(waiting.hEvent, limit);
  CancelIoEx(waiter, &waiting);
  CloseHandle(waiting.hEvent);
  CloseHandle(waiter);
  CloseHandle(holder);
  return waited;
}

TEST(WineGapLock, AWaitingLockNeverCompletesAfterTheUnlock) {
  if (!testing::UnderWine()) GTEST_SKIP() << "only Wine leaves the waiting lock pending";
  testing::TempDir dir;
  // Windows completes the lock at the unlock; five seconds are plenty for a
  // completion that Wine never delivers.
  EXPECT_EQ(WaitingLockAfterUnlock(dir.Sub("lock"), 5000), static_cast<DWORD>(WAIT_TIMEOUT))
      << "Wine now completes a waiting lock: the locks may wait instead of polling";
}

// Contract on a real machine (DZ_REAL_WINDOWS=1).
TEST(LockContract, AWaitingLockCompletesAtTheUnlock) {
  if (!testing::OnRealWindows()) GTEST_SKIP() << "a real Windows machine only (DZ_REAL_WINDOWS=1)";
  testing::TempDir dir;
  EXPECT_EQ(WaitingLockAfterUnlock(dir.Sub("lock"), INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
}

}  // namespace
}  // namespace dz::utils
