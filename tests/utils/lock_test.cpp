/*
 * Takes the file lock through EnterCritical, Lock and TryLock and checks it against other
 * processes, a second thread and a cancelled context. The competing processes run lock_holder on
 * the same path, either holding the lock for a set time or updating a shared counter under it. A
 * counting wrapper between EnterCritical and the real lock lets retries be checked by number and
 * not by elapsed time alone.
 */
#include "lib/utils/lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

using namespace std::chrono_literals;
using dz::testing::BuiltProgram;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::ScratchDataFolder;
using dz::testing::Subprocess;

// Counts TryLock attempts and delegates to a real lock.
class CountingLock : public ISystemLock {
 public:
  explicit CountingLock(ISystemLock& inner) : inner_(inner) {}
  Status Lock() override { return inner_.Lock(); }
  Status TryLock(Duration limit) override {
    ++attempts;
    return inner_.TryLock(limit);
  }
  Status Unlock() override { return inner_.Unlock(); }
  int attempts = 0;

 private:
  // Only a reference is kept, so the real lock has to be declared before its wrapper and outlive
  // it.
  ISystemLock& inner_;
};

class LockTest : public ::testing::Test {
 protected:
  // Starts the holder process and waits until it has the lock.
  std::unique_ptr<Subprocess> HoldInOtherProcess(const std::string& path, int ms) {
    std::string out = folder_.Path("holder.out");
    auto p = std::make_unique<Subprocess>(
        std::vector<std::string>{BuiltProgram("tests/utils/lock_holder").string(), path,
                                 std::to_string(ms)},
        std::map<std::string, std::string>{}, out);
    // The holder prints the word only once Lock() has succeeded, and flushes it at once. Without
    // this wait the test could get to the lock first.
    EXPECT_TRUE(Eventually([&] { return ReadText(out).find("locked") != std::string::npos; }));
    return p;
  }
  // GoogleTest builds a fresh fixture for each test, so the folder is set up before the test body
  // names a lock in it.
  ScratchDataFolder folder_;
  Context live_ = Context::Background();
};

TEST_F(LockTest, LockFileLivesInTheDataFolderAndGoesAwayOnUnlock) {
  SystemLock lock("VizaRerovizeZidozEvozOzev");
  EXPECT_EQ(lock.path(), folder_.Path("VizaRerovizeZidozEvozOzev"));
  ASSERT_TRUE(EnterCritical(lock, 5s, live_));
  EXPECT_TRUE(std::filesystem::exists(lock.path()));
  ASSERT_TRUE(lock.Unlock());
  EXPECT_FALSE(std::filesystem::exists(lock.path()));
}

TEST_F(LockTest, AnotherProcessHoldingItMakesEveryAttemptFail) {
  SystemLock real("VizaRerovizeZidozEvozOzev");
  auto holder = HoldInOtherProcess(real.path(), 30000);
  CountingLock lock(real);
  auto start = Clock::now();
  auto st = EnterCritical(lock, 0s, live_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFileLockLocked()));
  EXPECT_EQ(lock.attempts, 1) << "a limit of 0 makes one attempt";
  EXPECT_GE(Clock::now() - start, 450ms) << "the attempt waits its 500 ms";

  lock.attempts = 0;
  st = EnterCritical(lock, 1200ms, live_);
  EXPECT_TRUE(Is(st.error(), ErrFileLockLocked()));
  // At 500 ms an attempt, they start at about 0, 500 and 1000 ms; the third still begins inside
  // the limit of 1200 ms.
  EXPECT_EQ(lock.attempts, 3);
}

TEST_F(LockTest, TakenOnceTheOtherProcessReleases) {
  SystemLock lock("VizaRerovizeZidozEvozOzev");
  auto holder = HoldInOtherProcess(lock.path(), 700);
  ASSERT_TRUE(EnterCritical(lock, 5s, live_));
  // Exit code 0 also means that the holder's own Unlock succeeded, since lock_holder returns 1
  // when it fails.
  EXPECT_EQ(holder->Wait(5s), 0);
  // The holder removed its file on release; we hold the one that is there now.
  EXPECT_TRUE(std::filesystem::exists(lock.path()));
  ASSERT_TRUE(lock.Unlock());
}

TEST_F(LockTest, CancelledServiceAbortsBeforeAnyAttempt) {
  SystemLock real("VizaRerovizeZidozEvozOzev");
  CountingLock lock(real);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto st = EnterCritical(lock, 5s, ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrServiceAborted()));
  EXPECT_EQ(lock.attempts, 0);
}

TEST_F(LockTest, SecondThreadTimesOutOnTheMutexAlone) {
  SystemLock lock("VizaRerovizeZidozEvozOzev");
  ASSERT_TRUE(lock.Lock());
  Status other = Ok();
  // The thread uses the same SystemLock object as the main thread, not a second one on the same
  // path. The join below has to come before `other` is read.
  std::thread t([&] { other = lock.TryLock(100ms); });
  t.join();
  EXPECT_TRUE(Is(other.error(), ErrFileLockLocked()));
  ASSERT_TRUE(lock.Unlock());
}

TEST_F(LockTest, ManyProcessesNeverOverlap) {
  // Read-modify-write of a counter under the lock by several processes: an
  // overlap (for instance through the remove-on-unlock gap) loses updates.
  std::string path = folder_.Path("VizaRerovizeZidozEvozOzev");
  std::string counter = folder_.Path("counter");
  std::vector<std::unique_ptr<Subprocess>> procs;
  for (int i = 0; i < 4; ++i) {
    // Each process does 25 rounds with a 1 ms hold between read and write, so 4 * 25 = 100 updates
    // are due. The counter file does not exist at first: the failed read leaves the value at 0 and
    // the first round writes 1.
    procs.push_back(std::make_unique<Subprocess>(std::vector<std::string>{
        BuiltProgram("tests/utils/lock_holder").string(), path, "1", counter, "25"}));
  }
  for (auto& p : procs) EXPECT_EQ(p->Wait(60s), 0);
  EXPECT_EQ(ReadText(counter), "100");
}

TEST(LockPath, BareNameWithoutDataFolder) {
  dz::testing::ScopedEnv env("PROGRAMDATA", "/nonexistent/pd");
  // With no data folder to put it in, the lock path is still a success and not an error: the name
  // comes back without a directory.
  EXPECT_EQ(getLockPath("VizaRerovizeZidozEvozOzev").value(), "VizaRerovizeZidozEvozOzev");
}

}  // namespace
}  // namespace dz::utils
