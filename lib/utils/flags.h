// FlagWatcher: the process-wide readiness flags.
//
//   0  the verifier database is open
//   1  the master key is held
//   2  the device status was set since the latest initial exchange began
//   3  the cloud session is connected and routed
//   4  connecting is suppressed
//
// A flag never set reads false. Wait() sleeps on a condition variable: it
// returns as soon as the flag has the wanted value, when the time limit (whole
// 100 ms steps, as the polling it replaces) is used up, or when the context
// ends, and costs no wake-ups while it waits.
//
// Thread safety: all operations may be called from any thread.

#ifndef DZ_UTILS_FLAGS_H_
#define DZ_UTILS_FLAGS_H_

#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "lib/base/context.h"

namespace dz::utils {

enum Flag : int {
  kFlagVerifierDbReady = 0,
  kFlagMasterKeyReady = 1,
  kFlagDeviceStatusSet = 2,
  kFlagConnected = 3,
  kFlagDisconnectedMock = 4,
};

class FlagWatcher {
 public:
  static constexpr Duration kPollInterval = std::chrono::milliseconds(100);

  void Set(bool value, std::initializer_list<int> flags);
  bool Get(int flag);
  // True when `flag` equals `want` within `limit` (negative: no limit); false
  // on time-out or when `ctx` (optional) ends first.
  bool Wait(int flag, bool want, const Context* ctx, Duration limit);
  // Calls `listener` after every Set, on the setting thread and outside the
  // watcher's lock, for waiters that watch flags along with other events.
  // Listeners live as long as the watcher.
  void OnSet(std::function<void()> listener);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<int, bool> flags_;
  std::vector<std::function<void()>> listeners_;
};

// The process-wide instance.
FlagWatcher& Flags();

}  // namespace dz::utils

#endif  // DZ_UTILS_FLAGS_H_
