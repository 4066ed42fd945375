#include "lib/utils/flags.h"

#include <gtest/gtest.h>

#include <thread>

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
  EXPECT_TRUE(flags.Wait(kFlagConnected, true, &ctx, 0s));
}

TEST(FlagWatcher, WakesOnSetAndOnCancel) {
  FlagWatcher flags;
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    flags.Set(true, {kFlagMasterKeyReady});
  });
  EXPECT_TRUE(flags.Wait(kFlagMasterKeyReady, true, nullptr, -1s));
  setter.join();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  EXPECT_FALSE(flags.Wait(kFlagDeviceStatusSet, true, &ctx, 30s));
  canceller.join();
}

}  // namespace
}  // namespace dz::utils
