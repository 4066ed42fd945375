// Cancellation contexts, wait groups and small channels: the concurrency
// vocabulary of the agent.
//
// A Context is a cheap, copyable handle on a cancellation state. Contexts form
// a tree: cancelling a parent cancels every child; cancelling a child leaves
// the parent alone. Waiting on a context sleeps on a condition variable, so an
// idle waiter costs no wake-ups.
//
// Thread safety: every type here may be used from any number of threads.
//
// Cancellation is this file's own (a mutex, a condition variable and a list
// of functions) rather than std::stop_source: libstdc++ 12 makes a
// std::stop_callback that is removed while it runs on another thread wait on
// its atomic wait, which on mingw-w64 (no futex) can lose the wake-up and
// hang the remover for good.

#ifndef DZ_BASE_CONTEXT_H_
#define DZ_BASE_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace dz {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

class Context;
using CancelFunc = std::function<void()>;

class Context {
  struct State;

 public:
  // The root context: never cancelled.
  static Context Background();

  // A child of `parent` and the function that cancels it. Calling the function
  // more than once is harmless.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);

  // True once the context has been cancelled. Never blocks.
  bool Done() const;

  // Sleeps until the context is cancelled or `timeout` passes, whichever is
  // first. Returns true when the context was cancelled.
  bool WaitFor(Duration timeout) const;

  // Sleeps until the context is cancelled.
  void Wait() const;

  // Runs a function once, on the cancelling thread, when the context is
  // cancelled; at once, on this thread, when it already is. The destructor
  // unregisters it and, while it runs on another thread, waits for its end.
  class OnCancel {
   public:
    OnCancel(const Context& ctx, std::function<void()> fn);
    ~OnCancel();
    OnCancel(const OnCancel&) = delete;
    OnCancel& operator=(const OnCancel&) = delete;

   private:
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;  // 0 when it ran at once
  };

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Waits on `cv`, with `lock` held as std::condition_variable_any::wait takes
// it, until `pred` holds, `ctx` (when given) is cancelled or `timeout` (when
// given) passes; returns pred() at the end, with `lock` held. The
// cancellation takes the lock's mutex before it wakes the waiter, so the
// wake-up cannot fall between the waiter's test and its sleep; a context is
// therefore never cancelled by a thread that holds the mutex of one of its
// waiters.
template <typename Pred>
bool WaitOn(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Context* ctx,
            std::optional<Duration> timeout, Pred pred) {
  const std::optional<Clock::time_point> deadline =
      timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  auto sleep = [&](auto ready) {
    if (deadline) {
      cv.wait_until(lock, *deadline, ready);
    } else {
      cv.wait(lock, ready);
    }
  };
  if (ctx == nullptr) {
    sleep(pred);
    return pred();
  }
  std::mutex* mu = lock.mutex();
  const std::thread::id waiter = std::this_thread::get_id();
  for (;;) {
    std::optional<Context::OnCancel> wake;
    wake.emplace(*ctx, [&cv, mu, waiter] {
      // On the waiter's own thread (cancelled before the wait began) the
      // mutex is held already and nobody sleeps yet.
      if (std::this_thread::get_id() != waiter) {
        std::lock_guard held(*mu);
      }
      cv.notify_all();
    });
    sleep([&] { return pred() || ctx->Done(); });
    // The wake function may be waiting for the mutex right now: let it have
    // it while it is unregistered, then take the state again.
    lock.unlock();
    wake.reset();
    lock.lock();
    if (pred()) return true;
    if (ctx->Done() || (deadline && Clock::now() >= *deadline)) return false;
    // A rival took what woke this waiter while the mutex was free: wait on.
  }
}

// Counts running tasks; Wait() returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int delta = 1);
  void Done() { Add(-1); }
  void Wait();
  // Returns false when the count did not reach zero within `timeout`.
  bool WaitFor(Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A doorbell for one waiting thread: Ring() from any thread makes the next (or
// the current) WaitFor() return at once. Rings before a wait are not lost;
// several rings before one wait count as one.
class Wakeup {
 public:
  void Ring();
  // Sleeps until rung, `timeout` passed or `ctx` ended. Returns true when rung.
  bool WaitFor(const Context& ctx, Duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool rung_ = false;
};

}  // namespace dz

#endif  // DZ_BASE_CONTEXT_H_
