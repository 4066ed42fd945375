// Locks: a mutex with a timed try, a cross-process lock on a lock file, and
// EnterCritical, which takes such a lock in half-second attempts.
//
// SystemLock serialises users inside the process with its Mutex and across
// processes with an exclusive lock on the first byte of its lock file; the
// mutex is always taken first and released last. Unlock deletes the lock file.
//
// Thread safety: all types may be shared between threads; Unlock must be
// called by the holder.

#ifndef DZ_UTILS_LOCK_H_
#define DZ_UTILS_LOCK_H_

#include <condition_variable>
#include <mutex>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/file.h"

namespace dz::utils {

// "file lock is locked": the lock was not taken in time.
const Error& ErrFileLockLocked();
// "service aborted": the service is stopping.
const Error& ErrServiceAborted();

// A mutex with a timed try. Built on a condition variable rather than
// std::timed_mutex, whose clock-based waits ThreadSanitizer cannot follow.
class Mutex {
 public:
  void Lock();
  void Unlock();
  // True when the mutex was taken within `limit`.
  bool TryLock(Duration limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
};

class ISystemLock {
 public:
  virtual ~ISystemLock() = default;
  virtual Status Lock() = 0;
  virtual Status TryLock(Duration limit) = 0;
  virtual Status Unlock() = 0;
};

class SystemLock : public ISystemLock {
 public:
  // The lock file is `name` in the data folder, or the bare name (relative to
  // the working directory) when the data folder does not exist.
  explicit SystemLock(const std::string& name);
  // A lock on an explicit file path.
  static SystemLock AtPath(std::string path);

  Status Lock() override;
  Status TryLock(Duration limit) override;
  Status Unlock() override;

  const std::string& path() const { return path_; }

 private:
  struct AtPathTag {};
  SystemLock(AtPathTag, std::string path) : path_(std::move(path)) {}
  // The file lock alone; a negative limit waits without end (platform part).
  Status lockWithTimeout(Duration limit);
  // Closes the lock file and removes it while the byte lock still excludes
  // others (platform part).
  Status releaseFile();

  std::string path_;
  File file_;
  Mutex mu_;
};

// The lock file path of `name`.
Result<std::string> getLockPath(const std::string& name);

// Takes `lock` within `limit` in attempts of 500 ms (limit/500ms + 1 of them);
// a negative limit waits without end. Before each attempt a cancelled `ctx`
// gives ErrServiceAborted.
Status EnterCritical(ISystemLock& lock, Duration limit, const Context& ctx);
// The same, watching the service's own context.
Status EnterCritical(ISystemLock& lock, Duration limit);

}  // namespace dz::utils

#endif  // DZ_UTILS_LOCK_H_
