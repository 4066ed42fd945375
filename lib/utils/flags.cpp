/*
 * Keeps boolean flags in one map under a mutex and lets threads sleep until a flag has a wanted
 * value. Set changes its flags in a single critical section, wakes the waiters, then runs a copy
 * of the listener list unlocked, so a listener may itself call Get or OnSet.
 */
#include "lib/utils/flags.h"

namespace dz::utils {

void FlagWatcher::Set(bool value, std::initializer_list<int> flags) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mu_);
    for (int f : flags) flags_[f] = value;
    listeners = listeners_;
  }
  cv_.notify_all();
  for (auto& listener : listeners) listener();
}

void FlagWatcher::OnSet(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

bool FlagWatcher::Get(int flag) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(flag);
  return it != flags_.end() && it->second;
}

bool FlagWatcher::Wait(int flag, bool want, const Context* ctx, Duration limit) {
  std::unique_lock lock(mu_);
  auto reached = [&] {
    auto it = flags_.find(flag);
    return (it != flags_.end() && it->second) == want;
  };
  if (reached()) return true;
  if (ctx && ctx->Done()) return false;
  if (limit < Duration::zero()) return WaitOn(cv_, lock, ctx, std::nullopt, reached);
  // The polling this replaces looked at most limit/100ms more times.
  Duration window = (limit / kPollInterval) * kPollInterval;
  // A limit of 250 ms gives a 200 ms window; one of 99 ms gives zero, so the check above was the
  // only look.
  if (window == Duration::zero()) return false;
  return WaitOn(cv_, lock, ctx, window, reached);
}

FlagWatcher& Flags() {
  static auto* flags = new FlagWatcher();
  return *flags;
}

}  // namespace dz::utils
