/*
 * Serialises work between threads and processes through a lock file. SystemLock gives its mutex
 * back whenever the file step fails, so a failed call leaves nothing to unlock. EnterCritical
 * splits a bounded wait into short tries so that a cancelled context is noticed between them.
 */
#include "lib/utils/lock.h"
#include "lib/base/path.h"

#include <filesystem>

#include "lib/utils/data_folder.h"
#include "lib/utils/service_context.h"
#include "lib/utils/utils_log.h"

namespace dz::utils {

using namespace std::chrono_literals;

const Error& ErrFileLockLocked() {
  static const Error err = Error::Sentinel("file lock is locked");
  return err;
}

const Error& ErrServiceAborted() {
  static const Error err = Error::Sentinel("service aborted");
  return err;
}

void Mutex::Lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !locked_; });
  locked_ = true;
}

void Mutex::Unlock() {
  {
    std::lock_guard lock(mu_);
    locked_ = false;
  }
  // Waking one waiter is enough, since only one can take the mutex.
  cv_.notify_one();
}

bool Mutex::TryLock(Duration limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [this] { return !locked_; })) return false;
  locked_ = true;
  return true;
}

Result<std::string> getLockPath(const std::string& name) {
  auto folder = GetDataFolder();
  if (!folder) return Fail(folder.error());
  std::error_code ec;
  // An error in this check also counts as no folder and gives the bare name.
  if (!std::filesystem::is_directory(PathFromUtf8(*folder), ec)) return name;
  return GetDataFolder(name);
}

SystemLock::SystemLock(const std::string& name) {
  auto path = getLockPath(name);
  if (!path) {
    LOG_ERROR(Log(), "getLockPath: {}", path.error());
    path_ = name;
  } else {
    path_ = *path;
  }
}

SystemLock SystemLock::AtPath(std::string path) { return SystemLock(AtPathTag{}, std::move(path)); }

Status SystemLock::Lock() {
  mu_.Lock();
  if (auto st = lockWithTimeout(Duration(-1)); !st) {
    mu_.Unlock();
    return st;
  }
  return Ok();
}

Status SystemLock::TryLock(Duration limit) {
  auto deadline = Clock::now() + limit;
  if (!mu_.TryLock(limit)) return Fail(ErrFileLockLocked());
  auto left = deadline - Clock::now();
  // The mutex wait has used part of the limit: 400 of 500 ms spent leave 100 ms for the file. An
  // overrun must fail here, because lockWithTimeout takes a negative limit as waiting for ever.
  if (left <= Duration::zero()) {
    mu_.Unlock();
    return Fail(ErrFileLockLocked());
  }
  if (auto st = lockWithTimeout(std::chrono::duration_cast<Duration>(left)); !st) {
    mu_.Unlock();
    return st;
  }
  return Ok();
}

Status SystemLock::Unlock() {
  Status result = Ok();
  // file_ is guarded by mu_, so it is released before the next thread can enter.
  if (file_.is_open()) result = releaseFile();
  mu_.Unlock();
  return result;
}

Status EnterCritical(ISystemLock& lock, Duration limit, const Context& ctx) {
  if (limit < Duration::zero()) return lock.Lock();
  constexpr Duration kAttempt = 500ms;
  // A limit of 1200 ms gives 2 + 1 = 3 attempts; a limit of zero still gives one.
  const int64_t attempts = limit / kAttempt + 1;
  for (int64_t i = 0; i < attempts; ++i) {
    if (ctx.Done()) return Fail(ErrServiceAborted());
    auto st = lock.TryLock(kAttempt);
    if (st) return st;
    // Only a time-out is worth another attempt; other errors end the wait at once.
    if (!Is(st.error(), ErrFileLockLocked())) return st;
  }
  return Fail(ErrFileLockLocked());
}

Status EnterCritical(ISystemLock& lock, Duration limit) {
  return EnterCritical(lock, limit, ServiceContext());
}

}  // namespace dz::utils
