// Channel<T>: a small typed queue between threads, with Go's channel semantics
// for the capacities the agent uses.
//
//   capacity 0: hand-over. Send returns once a receiver has taken the value.
//   capacity N: Send returns once the value is queued (waits while full).
//
// Every wait ends on whichever comes first: success, the optional time limit,
// the optional context's cancellation, or Close().
//
// Thread safety: any number of senders and receivers.

#ifndef DZ_BASE_CHANNEL_H_
#define DZ_BASE_CHANNEL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "lib/base/context.h"

namespace dz {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // Returns false when the value was not delivered (time-out, cancellation or
  // a closed channel).
  bool Send(T value, const Context* ctx = nullptr, std::optional<Duration> timeout = {}) {
    std::unique_lock lock(mu_);
    auto can_send = [this] {
      if (closed_) return true;
      return capacity_ == 0 ? waiting_receivers_ > queue_.size() : queue_.size() < capacity_;
    };
    if (!WaitUntil(lock, ctx, timeout, can_send) || closed_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Sends without waiting; false when nothing could take the value now.
  bool TrySend(T value) { return Send(std::move(value), nullptr, Duration::zero()); }

  // The next value, or nullopt on time-out, cancellation or a closed, drained
  // channel.
  std::optional<T> Receive(const Context* ctx = nullptr, std::optional<Duration> timeout = {}) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    cv_.notify_all();  // a hand-over sender may be waiting for us
    bool ready = WaitUntil(lock, ctx, timeout, [this] { return !queue_.empty() || closed_; });
    --waiting_receivers_;
    if (!ready || queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return value;
  }

  std::optional<T> TryReceive() { return Receive(nullptr, Duration::zero()); }

  // Wakes every waiter; later sends fail, receives drain what is queued.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const Context* ctx,
                 std::optional<Duration> timeout, Pred pred) {
    return WaitOn(cv_, lock, ctx, timeout, pred);
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> queue_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace dz

#endif  // DZ_BASE_CHANNEL_H_
