// The data folder under storage faults the agent cannot repair: a status
// file it may not write, a folder it may not change, a disk with no room.
// It says so in its log, keeps running, loses nothing it had stored and
// carries on once the fault is gone.
//
// Root may write any file whatever its mode, so the faults are made with the
// immutable attribute (chattr) and a small tmpfs; where this machine cannot
// do that, the test is skipped with the reason.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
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

// A small tmpfs mounted on `dir` for the life of the object.
class SmallDisk {
 public:
  SmallDisk(const FaultDevice& device, std::filesystem::path dir, const std::string& size)
      : device_(device), dir_(std::move(dir)) {
    ok_ =
        device_.Run({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_.string()},
                    device_.folder.root() / "mount.out") == 0;
  }
  ~SmallDisk() {
    if (ok_) device_.Run({"/usr/bin/umount", dir_.string()}, device_.folder.root() / "mount.out");
  }
  bool ok() const { return ok_; }

  // Writes a file until the disk is full; its size.
  size_t Fill() {
    std::ofstream out(dir_ / "filler", std::ios::binary);
    std::string block(64 * 1024, 'x');
    size_t n = 0;
    while (out.write(block.data(), block.size()) && out.flush()) n += block.size();
    return n;
  }
  void Free() { std::filesystem::remove(dir_ / "filler"); }

 private:
  const FaultDevice& device_;
  std::filesystem::path dir_;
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

class FullDiskTest : public StorageFaultTest {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(device_, device_.folder.data(), "8m");
    if (!disk_->ok()) {
      GTEST_SKIP() << "mount -t tmpfs does not work here: "
                   << ReadText(device_.folder.root() / "mount.out");
    }
    std::filesystem::create_directories(device_.folder.data() / "log");
    StorageFaultTest::SetUp();
    device_.machine.File("etc/passwd",
                         "root:x:0:0:root:/root:/bin/bash\n"
                         "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n");
    device_.machine.File("etc/shadow", "root:!:19000:0:99999:7:::\nalice:!:19000:0:99999:7::1:\n");
    device_.machine.File("etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:alice\nalice:x:1000:\n");
  }
  void TearDown() override {
    StorageFaultTest::TearDown();
    agent_.reset();  // before the disk goes
    disk_.reset();
  }
  // The directory's record of alice, pushed as an answer: taking the
  // disabled account over records an activity.
  void PushAlice(int version) {
    Json alice = {{"id", "u-alice"},
                  {"username", "alice"},
                  {"displayName", "Alice"},
                  {"hashType", "argon2id"},
                  {"hashMeta", "m=64,t=1,p=1"},
                  {"srpVerifier", "ab"},
                  {"srpSalt", "cd"},
                  {"userStatus", "Active"},
                  {"uid", 0},
                  {"gid", 0},
                  {"totpKey", ""},
                  {"privilege", "general"},
                  {"version", version},
                  {"license", true}};
    ASSERT_TRUE(device_.Notify({{"channel", "user"},
                                {"data",
                                 {{"notFound", Json::array()},
                                  {"forbidden", Json::array()},
                                  {"users", Json::array({alice})},
                                  {"idType", "ID"}}}}));
  }

  // Every thread's stack of the newest agent, for a failure message.
  std::string Backtrace() const {
    auto out = device_.folder.root() / "gdb.out";
    device_.Run({"/usr/bin/gdb", "-p", std::to_string(device_.AgentPid()), "-batch", "-ex",
                 "thread apply all bt"},
                out);
    return ReadText(out);
  }

  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<Subprocess> agent_;
};

TEST_F(FullDiskTest, TheAgentKeepsRunningAndRecoversWhenSpaceReturns) {
  agent_ = device_.StartAgent("approved");
  ASSERT_TRUE(device_.WaitLog("Verifier db ready")) << device_.Log();
  ASSERT_EQ(device_.StopAgent(*agent_), 0);
  // Sign-ins cached while offline, and a directory that withholds the
  // status, so that they stay cached while the disk is full.
  device_.FillCache({SignInRecord("offline-1", "pc-1"), SignInRecord("offline-2", "pc-1")});
  std::vector<std::string> stored = device_.CachedSentences();
  ASSERT_EQ(device_.directory.Put("/v1/behaviour", {{"answer_status", false}}).status, 200);
  agent_ = StartAsIs();
  ASSERT_TRUE(Eventually([&] { return device_.LogCount("Verifier db ready") == 2; }, 120s))
      << device_.Log();

  RecordProperty("filler_bytes", static_cast<int>(disk_->Fill()));
  // Work that writes while the disk is full: the status exchange stores
  // the status, the synchronisation stores alice and records an activity.
  ASSERT_EQ(device_.directory.Put("/v1/behaviour", {{"answer_status", true}}).status, 200);
  ASSERT_TRUE(Eventually(
      [&] { return device_.directory.Get("/v1/devices/" + device_.uuid).json["connections"] >= 3; },
      120s));
  ASSERT_TRUE(device_.directory.WaitConnected(device_.uuid));
  PushAlice(1);
  // No event to wait for: the writes fail, the log's own included (it is
  // on the full disk too), and the account work does not show either.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(Running(*agent_));

  int synced = device_.LogCount("Sync locally = false");
  disk_->Free();
  // Space is back: the agent stores its status, is approved on a new
  // connection, stores and uploads again, and what was cached before the
  // disk filled reaches the directory.
  ASSERT_TRUE(Eventually([&] { return device_.LogCount("Sync locally = false") > synced; }, 180s))
      << device_.Log();
  int handled = device_.LogCount("Handle message 'user' done");
  PushAlice(2);
  EXPECT_TRUE(
      Eventually([&] { return device_.LogCount("Handle message 'user' done") > handled; }, 60s))
      << "the agent no longer handles messages: " << Backtrace();
  EXPECT_TRUE(Eventually(
      [&] {
        auto got = device_.ReceivedSentences();
        return Missing(stored, got).empty() &&
               std::any_of(got.begin(), got.end(), [](const std::string& s) {
                 return s.starts_with("alice has been taken over");
               });
      },
      200s))
      << device_.Log();
  EXPECT_TRUE(Running(*agent_));
  EXPECT_EQ(device_.StopAgent(*agent_), 0);
  std::string key = device_.VerifierKeyHex();
  EXPECT_EQ(device_.IntegrityCheck("data/verifier.db", key), "ok");
  EXPECT_EQ(device_.IntegrityCheck("random.db"), "ok");
  EXPECT_EQ(device_.IntegrityCheck("activity.db"), "ok");
}

}  // namespace
}  // namespace dz::fault
