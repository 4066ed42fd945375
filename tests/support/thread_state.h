// Whether another thread of this process has gone to sleep: the way a test
// makes sure a waiter is blocked before it acts, instead of sleeping a while
// and hoping.
//
// Use: the waiting thread publishes CurrentThreadId() and then blocks; the
// acting thread waits for the id and then for WaitUntilAsleep(id) before it
// acts. A thread that has published its id and then sleeps is inside the
// blocking call, since nothing between the two sleeps.

#ifndef DZ_TESTS_SUPPORT_THREAD_STATE_H_
#define DZ_TESTS_SUPPORT_THREAD_STATE_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace dz::testing {

// The system's id of the calling thread; never 0.
uint64_t CurrentThreadId();

// Waits until the thread `id` of this process sleeps in a blocking call, at
// most `limit`; false when it did not. On Windows it returns true at once
// (these helpers read no Windows thread states): there the published id
// alone orders the steps.
bool WaitUntilAsleep(uint64_t id, std::chrono::seconds limit = std::chrono::seconds(30));

// A waiter's published id: 0 until the waiter sets it.
class WaiterId {
 public:
  // On the waiting thread, just before it blocks.
  void Publish() { id_.store(CurrentThreadId()); }
  // On the acting thread: the waiter has published its id and sleeps.
  bool WaitUntilAsleep(std::chrono::seconds limit = std::chrono::seconds(30));

 private:
  std::atomic<uint64_t> id_ = 0;
};

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_THREAD_STATE_H_
