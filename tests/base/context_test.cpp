#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/channel.h"
#include "tests/support/thread_state.h"

namespace dz {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());

  auto [child2, cancel2] = Context::WithCancel(parent);
  dz::testing::WaiterId waiter;
  std::thread t([&] {
    EXPECT_TRUE(waiter.WaitUntilAsleep());
    cancel_parent();
  });
  waiter.Publish();
  EXPECT_TRUE(child2.WaitFor(10s));  // woken by the parent's cancel, not the time-out
  t.join();
  EXPECT_FALSE(Context::Background().Done());
}

// A registration ended while its function runs on the cancelling thread
// waits for that run; one made after the cancellation runs at once.
TEST(Context, OnCancelEndsOnlyAfterItsRunningFunction) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered = false, finished = false;
  std::optional<Context::OnCancel> watch;
  watch.emplace(ctx, [&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  watch.reset();
  EXPECT_TRUE(finished);
  canceller.join();

  int ran = 0;
  Context::OnCancel late(ctx, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

// Waiters of channels and wake-ups that end on a cancellation while it is
// being delivered, many times over: every one returns (the cancellation of
// std::stop_source could leave such a waiter asleep for good on mingw-w64).
TEST(Context, WaitsEndingWhileTheCancellationRunsAllReturn) {
  for (int round = 0; round < 500; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Channel<int> ch(0);
    Wakeup wakeup;
    std::thread receiver([&, ctx = ctx] { EXPECT_EQ(ch.Receive(&ctx), std::nullopt); });
    std::thread sleeper([&, ctx = ctx] { EXPECT_FALSE(wakeup.WaitFor(ctx, 60s)); });
    cancel();
    receiver.join();
    sleeper.join();
  }
}

TEST(WaitGroup, WaitForTimesOutWhileTasksRun) {
  WaitGroup wg;
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(20ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(Channel, HandOverNeedsAReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  std::thread rx([&] { EXPECT_EQ(ch.Receive(nullptr, 5s), 7); });
  EXPECT_TRUE(ch.Send(7, nullptr, 5s));
  rx.join();
}

TEST(Channel, BufferedAndCancellation) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));  // full
  EXPECT_EQ(ch.TryReceive(), 1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(ch.Receive(&ctx), std::nullopt);
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
}

// Senders and receivers that compete for one slot, each with a live context:
// one that wakes to find the slot already taken by a rival waits on, rather
// than failing long before its time limit.
TEST(Channel, RivalsWithAContextWaitOutTheirTimeLimit) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Channel<int> ch(1);
  std::atomic<int> failed_sends = 0, received = 0, early_ends = 0;
  std::atomic<bool> closing = false;
  std::vector<std::thread> receivers;
  for (int i = 0; i < kThreads; ++i) {
    receivers.emplace_back([&, ctx = ctx] {
      while (ch.Receive(&ctx, 60s)) ++received;
      if (!closing) ++early_ends;
    });
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < kThreads; ++i) {
    senders.emplace_back([&, ctx = ctx] {
      for (int n = 0; n < kEach; ++n)
        if (!ch.Send(n, &ctx, 60s)) ++failed_sends;
    });
  }
  for (auto& t : senders) t.join();
  closing = true;
  ch.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(failed_sends, 0);
  EXPECT_EQ(early_ends, 0);
  EXPECT_EQ(received, kThreads * kEach - failed_sends);
}

}  // namespace
}  // namespace dz
