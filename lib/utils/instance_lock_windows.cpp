// Windows: LockFileEx on one byte, always immediate (Wine never completes a
// waiting lock's overlapped call). There is no call that tests a lock without
// taking it, so a probe takes it and releases it at once; an agent starting
// in that instant retries for its patience and survives the probe.

#include <io.h>
#include <windows.h>

#include "lib/utils/instance_lock.h"

namespace dz::utils {
namespace {

OVERLAPPED InstanceByte() {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kInstanceLockOffset & 0xffffffff);
  at.OffsetHigh = static_cast<DWORD>(kInstanceLockOffset >> 32);
  return at;
}

HANDLE HandleOf(const File& file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(file.native()));
}

Result<bool> TryLock(const File& file) {
  OVERLAPPED at = InstanceByte();
  if (LockFileEx(HandleOf(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                 &at)) {
    return true;
  }
  DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return Fail(PathError("lock", file.path(), static_cast<int>(code)));
}

}  // namespace

Result<bool> TryLockInstanceByte(const File& file) { return TryLock(file); }

Result<bool> InstanceByteHeld(const File& file) {
  auto locked = TryLock(file);
  if (!locked) return Fail(locked.error());
  if (!*locked) return true;
  OVERLAPPED at = InstanceByte();
  UnlockFileEx(HandleOf(file), 0, 1, 0, &at);
  return false;
}

}  // namespace dz::utils
