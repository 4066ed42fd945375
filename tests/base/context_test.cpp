#include "lib/base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/channel.h"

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
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel_parent();
  });
  EXPECT_TRUE(child2.WaitFor(10s));  // woken by the parent's cancel, not the time-out
  t.join();
  EXPECT_FALSE(Context::Background().Done());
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

}  // namespace
}  // namespace dz
