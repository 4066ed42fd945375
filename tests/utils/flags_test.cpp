/*
 * Checks that FlagWatcher::Wait reports whether a flag reached the wanted value, first where one
 * read settles it, then where the caller has to sleep. In the sleeping cases a helper thread holds
 * back until the waiter is asleep, then sets the flag or cancels the context. Publish therefore
 * comes before Wait on the waiting thread, and join before the locals the helper captured by
 * reference are gone.
 */
#include "lib/utils/flags.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/thread_state.h"

namespace dz::utils {
namespace {

using namespace std::chrono_literals;

TEST(FlagWatcher, ImmediateAnswersNeedNoWait) {
  FlagWatcher flags;
  EXPECT_FALSE(flags.Get(kFlagConnected));
  EXPECT_TRUE(flags.Wait(kFlagConnected, false, nullptr, 0s)) << "unset reads false";
  EXPECT_FALSE(flags.Wait(kFlagConnected, true, nullptr, 0s)) << "a limit of 0 reads once";
  EXPECT_FALSE(flags.Wait(kFlagConnected, true, nullptr, 99ms)) << "below one poll interval";
  flags.Set(true, {kFlagConnected, kFlagMasterKeyReady});
  EXPECT_TRUE(flags.Get(kFlagMasterKeyReady));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(flags.Wait(kFlagVerifierDbReady, true, &ctx, -1s)) << "cancelled: one read only";
  // A cancelled context does not spoil a match: kFlagConnected was set above, so the single read
  // succeeds.
  EXPECT_TRUE(flags.Wait(kFlagConnected, true, &ctx, 0s));
}

// The waits are asleep before the flag is set or the context cancelled, so
// what ends them is the wake-up, not the first look.
TEST(FlagWatcher, WakesOnSetAndOnCancel) {
  FlagWatcher flags;
  dz::testing::WaiterId setter_waits_for;
  std::thread setter([&] {
    EXPECT_TRUE(setter_waits_for.WaitUntilAsleep());
    flags.Set(true, {kFlagMasterKeyReady});
  });
  setter_waits_for.Publish();
  EXPECT_TRUE(flags.Wait(kFlagMasterKeyReady, true, nullptr, -1s));
  setter.join();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  dz::testing::WaiterId canceller_waits_for;
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(canceller_waits_for.WaitUntilAsleep());
    c();
  });
  canceller_waits_for.Publish();
  EXPECT_FALSE(flags.Wait(kFlagDeviceStatusSet, true, &ctx, 30s));
  canceller.join();
}

}  // namespace
}  // namespace dz::utils
