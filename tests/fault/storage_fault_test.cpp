// The data folder under storage faults the agent cannot repair: a status
// file it may not write, a folder it may not change, a disk with no room.
// It says so in its log, keeps running, loses nothing it had stored and
// carries on once the fault is gone.
//
// Root may write any file whatever its mode, so the faults are made with the
// immutable attribute (chattr) and a small tmpfs; where this machine cannot
// do that, the test is skipped with the reason.

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault_device.h"

namespace dz::fault {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::Subprocess;
using dz::testing::WriteText;

// The immutable attribute on `path` for the life of the object.
class Immutable {
 public:
  Immutable(const FaultDevice& device, std::filesystem::path path)
      : device_(device), path_(std::move(path)) {
    ok_ = Chattr("+i");
  }
  ~Immutable() { Lift(); }
  bool ok() const { return ok_; }
  void Lift() {
    if (ok_) ok_ = !Chattr("-i");
  }

 private:
  bool Chattr(const std::string& flag) {
    return device_.Run({"/usr/bin/chattr", flag, path_.string()},
                       device_.folder.root() / "chattr.out") == 0;
  }
  const FaultDevice& device_;
  std::filesystem::path path_;
  bool ok_ = false;
};

class StorageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.Enrol());
    device_.machine.File("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
    device_.machine.File("etc/shadow", "root:!:19000:0:99999:7:::\n");
    device_.machine.File("etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:\n");
    device_.machine.File("etc/login.defs", "UID_MIN\t\t 1000\nUID_MAX\t\t60000\n");
  }
  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "agent output:\n"
                    << ReadText(device_.folder.root() / "agent.out") << "\nemulator output:\n"
                    << device_.directory.output();
    }
  }
  // The agent on the data folder as it is (the status file untouched).
  std::unique_ptr<Subprocess> StartAsIs() const {
    return std::make_unique<Subprocess>(
        std::vector<std::string>{device_.Binary("main/dedeza-zivodez")}, device_.Env(),
        (device_.folder.root() / "agent.out").string());
  }
  static bool Running(Subprocess& agent) { return !agent.Wait(0ms).has_value(); }

  FaultDevice device_;
};

TEST_F(StorageFaultTest, ReadOnlyDeviceStatus) {
  WriteText(device_.folder.Path("device_status"), "staged");
  Immutable frozen(device_, device_.folder.Path("device_status"));
  if (!frozen.ok())
    GTEST_SKIP() << "chattr +i does not work here: "
                 << ReadText(device_.folder.root() / "chattr.out");

  auto agent = StartAsIs();
  // The directory approves; the agent cannot store it and says why.
  ASSERT_TRUE(device_.WaitLog("Fail to SetDeviceStatus")) << device_.Log();
  EXPECT_TRUE(device_.LogHas("operation not permitted")) << device_.Log();
  ASSERT_TRUE(device_.WaitLog("device status is not ready in time", 120s)) << device_.Log();
  EXPECT_TRUE(Running(*agent));
  EXPECT_EQ(ReadText(device_.folder.Path("device_status")), "staged");

  frozen.Lift();
  ASSERT_TRUE(Eventually(
      [&] { return ReadText(device_.folder.Path("device_status")) == "approved"; }, 120s))
      << device_.Log();
  EXPECT_TRUE(device_.directory.WaitConnected(device_.uuid));
  EXPECT_EQ(device_.StopAgent(*agent), 0);
}

TEST_F(StorageFaultTest, UnwritableDataFolder) {
  // A first run leaves the databases in place; sign-ins wait in the cache.
  auto agent = device_.StartAgent("approved");
  ASSERT_TRUE(device_.WaitLog("Verifier db ready")) << device_.Log();
  ASSERT_EQ(device_.StopAgent(*agent), 0);
  device_.FillCache({SignInRecord("offline-1", "pc-1"), SignInRecord("offline-2", "pc-1")});
  std::vector<std::string> stored = device_.CachedSentences();

  {
    Immutable frozen(device_, device_.folder.data());
    if (!frozen.ok()) {
      GTEST_SKIP() << "chattr +i does not work here: "
                   << ReadText(device_.folder.root() / "chattr.out");
    }
    // The start stores the device fingerprint, which cannot be done here:
    // the agent says so and stays idle until stopped, without a crash.
    agent = StartAsIs();
    ASSERT_TRUE(device_.WaitLog("checkDeviceSignature failed")) << device_.Log();
    EXPECT_TRUE(device_.LogHas("operation not permitted")) << device_.Log();
    EXPECT_TRUE(Running(*agent));
    EXPECT_EQ(device_.StopAgent(*agent), 0);
  }
  // Nothing stored was lost: the next start uploads what was cached.
  EXPECT_EQ(device_.CachedSentences(), stored);
  agent = device_.StartAgent("approved");
  EXPECT_TRUE(
      Eventually([&] { return Missing(stored, device_.ReceivedSentences()).empty(); }, 120s))
      << device_.Log();
  EXPECT_EQ(device_.StopAgent(*agent), 0);
}

}  // namespace
}  // namespace dz::fault
