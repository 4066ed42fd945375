// One agent per data folder.
//
// At start the agent takes an exclusive lock on a file of its own in the data
// folder ("agent.lock"; not the SyncCritical lock file, which is taken and
// deleted around each synchronisation) and holds it for the life of the
// process. Neither platform's lock can name its holder, so the holder writes
// its process id into the file; `dedeza-zivodez-ctl status` reads that id and
// tests the lock without holding it.
//
// The lock covers one byte far beyond the pid, because a Windows byte lock
// also forbids reading the bytes it covers.
//
// Thread safety: an InstanceLock is owned by one thread; ProbeInstance may be
// called from anywhere.

#ifndef DZ_UTILS_INSTANCE_LOCK_H_
#define DZ_UTILS_INSTANCE_LOCK_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/file.h"

namespace dz::utils {

inline constexpr char kInstanceLockName[] = "agent.lock";

// The lock is held by another process: "another agent is running on this data
// folder (pid N)", with this identity as its cause.
const Error& ErrAnotherAgent();

class InstanceLock {
 public:
  // Takes the lock on the file at `path` (created 0644 when missing), trying
  // again for up to `patience` (a status probe may hold the lock for a moment
  // on Windows), then writes this process's id into the file. Released when
  // the object is destroyed or the process ends.
  static Result<InstanceLock> Acquire(const std::string& path,
                                      Duration patience = std::chrono::seconds(2));

  InstanceLock(InstanceLock&&) = default;
  InstanceLock& operator=(InstanceLock&&) = default;

 private:
  explicit InstanceLock(File file) : file_(std::move(file)) {}
  File file_;
};

struct InstanceState {
  bool held = false;           // an agent holds the lock
  std::optional<int64_t> pid;  // the id in the file, when it reads as one
};

// Reads the file at `path` and tests its lock without keeping it. A missing
// file is a folder no agent has run on: not held.
Result<InstanceState> ProbeInstance(const std::string& path);

// ---- platform part -----------------------------------------------------------

// The locked byte's offset.
inline constexpr int64_t kInstanceLockOffset = int64_t{1} << 30;
// Locks the byte of `file`; false when another process holds it.
Result<bool> TryLockInstanceByte(const File& file);
// Whether another process holds the byte of `file` (opened for reading); on
// Windows a try-lock released at once.
Result<bool> InstanceByteHeld(const File& file);

}  // namespace dz::utils

#endif  // DZ_UTILS_INSTANCE_LOCK_H_
