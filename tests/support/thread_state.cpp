/*
 * Waits for a waiter's id to appear, then for that thread to sleep.
 */
#include "tests/support/thread_state.h"

#include <thread>

namespace dz::testing {

bool WaiterId::WaitUntilAsleep(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (id_.load() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  // The limit starts afresh here, so 30 seconds can become 60.
  return testing::WaitUntilAsleep(id_.load(), limit);
}

}  // namespace dz::testing
