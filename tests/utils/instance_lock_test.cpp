// The agent's claim on its data folder, within one process: two open files
// conflict on both platforms just as two processes do.

#include "lib/utils/instance_lock.h"
#include "lib/utils/machine.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

TEST(InstanceLockTest, TheSecondClaimIsRefusedWithTheHoldersPid) {
  dz::testing::TempDir dir;
  const std::string path = dir.Sub(kInstanceLockName);
  const std::string pid = std::to_string(CurrentProcessId());

  auto before = ProbeInstance(path);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_FALSE(before->held) << "no agent has run here";

  auto first = InstanceLock::Acquire(path);
  ASSERT_TRUE(first) << first.error().message();
  auto probe = ProbeInstance(path);
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_TRUE(probe->held);
  EXPECT_EQ(probe->pid, CurrentProcessId());
  // The probe took nothing: the holder is still the only one, and a second
  // claim is refused after its patience.
  auto second = InstanceLock::Acquire(path, std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrAnotherAgent()));
  EXPECT_EQ(second.error().message(),
            "another agent is running on this data folder (pid " + pid + ")");

  { InstanceLock gone = std::move(*first); }
  probe = ProbeInstance(path);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->held) << "released with its holder";
  EXPECT_EQ(probe->pid, CurrentProcessId()) << "the last holder's pid stays in the file";
  EXPECT_TRUE(InstanceLock::Acquire(path, std::chrono::milliseconds(0)));
}

TEST(InstanceLockTest, AFolderThatDoesNotExistIsNotLocked) {
  dz::testing::TempDir dir;
  const std::string path = dir.Sub("missing/" + std::string(kInstanceLockName));
  auto probe = ProbeInstance(path);
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->held);
  auto lock = InstanceLock::Acquire(path);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), ErrNotExist())) << lock.error().message();
}

}  // namespace
}  // namespace dz::utils
