// Windows file lock: LockFileEx on byte 0 of the lock file. The attempt is
// always immediate (LOCKFILE_FAIL_IMMEDIATELY) and repeated until the
// deadline, because Wine never completes a waiting lock's overlapped call.
// A file open elsewhere cannot be deleted, so the gap that Linux closes with
// its inode check does not exist: the holder closes and then deletes, and a
// deletion refused because a waiter has the file open is expected. While a
// deletion is under way, though, the file cannot be opened either ("access
// denied"): an open that fails is tried again like a held lock.

#include <io.h>
#include <windows.h>

#include <thread>

#include "lib/base/utf16_windows.h"
#include "lib/utils/lock.h"
#include "lib/utils/utils_log.h"

namespace dz::utils {
namespace {

using namespace std::chrono_literals;

// True when locked, false when another holder has it.
Result<bool> TryLockFirstByte(int fd) {
  auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED at{};
  if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return Fail(SysError(static_cast<int>(code)));
}

// How long an open that keeps failing is tried again when the wait for the
// lock has no deadline: a deletion in progress ends at once, a file that
// cannot be opened at all fails after this.
constexpr Duration kOpenRetryLimit = 1s;

}  // namespace

Status SystemLock::lockWithTimeout(Duration limit) {
  const bool forever = limit < Duration::zero();
  const auto start = Clock::now();
  const auto deadline = start + (forever ? Duration::zero() : limit);
  const auto open_deadline = forever ? start + kOpenRetryLimit : deadline;
  Result<File> file = Fail(Error("lock file not opened yet"));
  Duration pause = 1ms;
  for (;;) {
    if (!file) file = File::Open(path_, kOpenRead | kOpenWrite | kOpenCreate, 0644);
    if (file) {
      auto locked = TryLockFirstByte(file->native());
      if (!locked) return Fail(locked.error());
      if (*locked) {
        file_ = std::move(*file);
        return Ok();
      }
    }
    auto now = Clock::now();
    if (!file && now >= open_deadline) return Fail(file.error());
    if (file && !forever && now >= deadline) return Fail(ErrFileLockLocked());
    std::this_thread::sleep_for(forever ? pause : std::min<Duration>(pause, deadline - now));
    pause = std::min<Duration>(pause * 2, 20ms);
  }
}

Status SystemLock::releaseFile() {
  Status closed = file_.Close();  // closing the handle releases its lock
  if (!DeleteFileW(Widen(path_).c_str())) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_SHARING_VIOLATION &&
        code != ERROR_ACCESS_DENIED) {
      LOG_ERROR(Log(), "Remove file lock: {}", PathError("remove", path_, static_cast<int>(code)));
    }
  }
  return closed;
}

}  // namespace dz::utils
