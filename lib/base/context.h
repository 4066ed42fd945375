// Cancellation contexts, wait groups and small channels: the concurrency
// vocabulary of the agent.
//
// A Context is a cheap, copyable handle on a cancellation state. Contexts form
// a tree: cancelling a parent cancels every child; cancelling a child leaves
// the parent alone. Waiting on a context sleeps on a condition variable, so an
// idle waiter costs no wake-ups.
//
// Thread safety: every type here may be used from any number of threads.

#ifndef DZ_BASE_CONTEXT_H_
#define DZ_BASE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace dz {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

class Context;
using CancelFunc = std::function<void()>;

class Context {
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

  // The stop token, for waits on other condition variables
  // (std::condition_variable_any::wait(lock, token, pred)).
  std::stop_token token() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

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
