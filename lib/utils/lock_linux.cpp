// Linux file lock: an open-file-description lock (F_OFD_SETLK) on byte 0.
//
// Deleting the lock file on release opens a gap that Windows does not have
// (there, a file open elsewhere cannot be deleted): a waiter may lock the
// inode just unlinked while a newcomer creates and locks a fresh file. So the
// holder unlinks while still holding the byte lock, and a locker accepts its
// lock only when the path still names the inode it locked; otherwise it
// reopens and tries again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "lib/utils/lock.h"
#include "lib/utils/utils_log.h"

namespace dz::utils {
namespace {

using namespace std::chrono_literals;

// F_OFD_SETLK (or SETLKW when `wait`) of byte 0; true when locked, false when
// another holder has it.
Result<bool> LockFirstByte(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return Fail(SysError(errno));
  }
}

// True when `path` still names the file open as `fd`.
bool StillLinked(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

Status SystemLock::lockWithTimeout(Duration limit) {
  const bool forever = limit < Duration::zero();
  const auto deadline = Clock::now() + (forever ? Duration::zero() : limit);
  Duration pause = 1ms;
  for (;;) {
    auto file = File::Open(path_, kOpenRead | kOpenWrite | kOpenCreate, 0644);
    if (!file) return Fail(file.error());
    auto locked = LockFirstByte(file->native(), forever);
    if (!locked) return Fail(locked.error());
    if (*locked) {
      if (StillLinked(file->native(), path_)) {
        file_ = std::move(*file);
        return Ok();
      }
      continue;  // the previous holder removed it: lock the new file instead
    }
    // Held elsewhere: wait a little and retry until the deadline.
    auto now = Clock::now();
    if (now >= deadline) return Fail(ErrFileLockLocked());
    std::this_thread::sleep_for(std::min<Duration>(pause, deadline - now));
    pause = std::min<Duration>(pause * 2, 20ms);
  }
}

Status SystemLock::releaseFile() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    LOG_ERROR(Log(), "Remove file lock: {}", PathError("remove", path_, errno));
  }
  return file_.Close();
}

}  // namespace dz::utils
