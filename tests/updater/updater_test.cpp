/*
 * Tests the upgrade runner first with a scripted updater that notes which steps ran and which
 * version was recorded, then with the real updaters on a scratch data folder. Update reads the
 * starting version, searches the edges for a path to the target, looks up each step by a name such
 * as "Updater_1_2", runs it, and records the version once after the last step. The log checks
 * share one file for the whole process, so a test creates its LogTail before the action it
 * watches.
 */
#include "lib/updater/updater.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "lib/crypto/keys.h"
#include "lib/logger/logger.h"
#include "tests/support/file_mode.h"
#include "tests/support/temp_dir.h"

namespace dz::updater {
namespace {

namespace fs = std::filesystem;
using dz::testing::ReadText;
using dz::testing::WriteText;

// Every logger of this process writes to one file that outlives the tests;
// each test reads what was written since it started.
class LogTail {
 public:
  // The size at construction is the baseline. The first LogTail also creates the file and points
  // the loggers at it, through Path().
  LogTail() : start_(fs::file_size(Path())) {}
  std::string Text() const { return ReadText(Path()).substr(start_); }
  // True when `messages` occur in this order.
  bool InOrder(std::initializer_list<std::string_view> messages) const {
    std::string text = Text();
    size_t pos = 0;
    for (std::string_view m : messages) {
      pos = text.find(m, pos);
      if (pos == std::string::npos) return false;
      // The search resumes behind the match, so a message listed twice must also have been logged
      // twice.
      pos += m.size();
    }
    return true;
  }

 private:
  static const std::string& Path() {
    // The directory object is never deleted, so the log file is still there for a logger that
    // writes while the process shuts down.
    static dz::testing::TempDir* dir = [] {
      auto* d = new dz::testing::TempDir();
      // file_size throws for a missing file, so an empty one is in place before the first
      // measurement.
      WriteText(d->path() / "service.log", "");
      logger::ResetLogPathAndLogLevel(d->Sub("service.log"), d->Sub("component.debug"));
      return d;
    }();
    static const std::string path = dir->Sub("service.log");
    return path;
  }
  size_t start_;
};

// --- Update over a scripted upgrader -----------------------------------------

class ScriptedUpdater : public IUpdater {
 public:
  // The starting version is a Result so that a test can also script a failure to read it.
  ScriptedUpdater(Result<int64_t> from, int64_t to, std::vector<UpdaterEdge> edges)
      : from_(std::move(from)), to_(to), edges_(std::move(edges)) {}

  std::string_view TypeName() const override { return "ScriptedUpdater"; }
  Status SetVersion(int64_t version) override {
    recorded.push_back(version);
    return Ok();
  }
  std::vector<UpdaterEdge> getEdges() const override { return edges_; }
  Result<int64_t> getFromVersion() override { return from_; }
  int64_t getToVersion() const override { return to_; }
  Step FindStep(std::string_view name) const override {
    // An empty Step is how an updater says that it has no function for an edge.
    if (missing == name) return Step();
    // The name is copied because the view may be gone when the step runs. The step also holds
    // `this` and must not outlive the updater.
    return [this, step = std::string(name)] {
      // Noted before the failure check, so a failing step shows up in `ran` too.
      ran.push_back(step);
      if (failing == step) return Status(Fail(Error("disk on fire")));
      return Ok();
    };
  }

  std::string missing, failing;
  // Mutable because FindStep is const and its steps append here through a const `this`.
  mutable std::vector<std::string> ran;
  std::vector<int64_t> recorded;

 private:
  Result<int64_t> from_;
  int64_t to_;
  std::vector<UpdaterEdge> edges_;
};

// Nothing leads out of 4 and nothing starts at 0, 5 or -1, which the up-to-date and no-path cases
// rely on.
const std::vector<UpdaterEdge> kChain = {{1, 2}, {2, 3}, {3, 4}};

TEST(UpdateTest, RunsTheChainInOrderThenRecordsTheVersion) {
  LogTail log;
  ScriptedUpdater u(1, 4, kChain);
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(u.ran, (std::vector<std::string>{"Updater_1_2", "Updater_2_3", "Updater_3_4"}));
  EXPECT_EQ(u.recorded, std::vector<int64_t>{4});
  EXPECT_TRUE(log.InOrder(
      {"Start to update ScriptedUpdater", "Update ScriptedUpdater success from 1 to 4"}));
}

TEST(UpdateTest, TakesTheShortestChain) {
  // The long way has three steps, 1->2->3->4, and the short one two, 1->3->4. The shortcut is
  // listed last, so taking the first edge found from 1 would fail the test.
  ScriptedUpdater u(1, 4, {{1, 2}, {2, 3}, {3, 4}, {1, 3}});
  ASSERT_TRUE(Update(u));
  EXPECT_EQ(u.ran, (std::vector<std::string>{"Updater_1_3", "Updater_3_4"}));
}

TEST(UpdateTest, SameVersionIsUpToDate) {
  LogTail log;
  // No edge joins 4 to itself, so equal versions must count as success and not as a missing path.
  ScriptedUpdater u(4, 4, kChain);
  ASSERT_TRUE(Update(u));
  EXPECT_TRUE(u.ran.empty());
  EXPECT_TRUE(u.recorded.empty());
  EXPECT_TRUE(log.InOrder({"Already Up-to-date"}));
}

TEST(UpdateTest, NoChainFindsNoPath) {
  // A version above the target is treated like an unknown one: 5 has no way back to 4.
  for (int64_t from : {0, 5, -1}) {
    LogTail log;
    ScriptedUpdater u(from, 4, kChain);
    auto st = Update(u);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrNoPath()));
    EXPECT_EQ(st.error().message(), "Updater find no path");
    EXPECT_TRUE(u.recorded.empty());
    EXPECT_TRUE(log.InOrder({fmt::format("Failed to find update path from {} to 4", from)}))
        << log.Text();
  }
}

TEST(UpdateTest, MissingStepFunction) {
  LogTail log;
  ScriptedUpdater u(1, 4, kChain);
  u.missing = "Updater_2_3";
  auto st = Update(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "No corresponding edge function");
  // Steps are looked up as the chain advances, not all beforehand, so the first one has already
  // run when the second is found missing.
  EXPECT_EQ(u.ran, std::vector<std::string>{"Updater_1_2"});
  EXPECT_TRUE(u.recorded.empty());
  EXPECT_TRUE(log.InOrder({"Cannot find function of Updater_2_3"}));
}

TEST(UpdateTest, FailingStepStopsTheChainAndKeepsTheVersion) {
  LogTail log;
  ScriptedUpdater u(1, 4, kChain);
  u.failing = "Updater_2_3";
  auto st = Update(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Update edge failed");
  EXPECT_EQ(st.error().cause(), nullptr) << "the step's own error is only logged";
  EXPECT_EQ(u.ran, (std::vector<std::string>{"Updater_1_2", "Updater_2_3"}));
  EXPECT_TRUE(u.recorded.empty());
  EXPECT_TRUE(log.InOrder({"Updater_2_3 failed, disk on fire"}));
}

TEST(UpdateTest, UnreadableVersionIsReturnedAsItIs) {
  ScriptedUpdater u(Fail(Error("bad version")), 4, kChain);
  auto st = Update(u);
  ASSERT_FALSE(st);
  // The read error reaches the caller with its own message, whereas a failing step is replaced by
  // a general error.
  EXPECT_EQ(st.error().message(), "bad version");
}

// --- The real upgraders on a data folder ------------------------------------

class FixedVolume : public crypto::ISystemVolumeUuid {
 public:
  // A constant identifier keeps the key chain's results independent of the machine running the
  // test.
  Result<std::string> GetSystemVolumeUuid() override {
    return std::string("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  }
};

constexpr char kSigningKey[] = "MIIEowIBAAKCAQEAplain-text-signing-key==";

class ConfigUpdaterTest : public ::testing::Test {
 protected:
  ConfigUpdaterTest()
      : config_(utils::DataFolderResolver()),
        keys_(volume_, crypto::KeyChainOptions{.private_key_path = folder_.Path("private.key"),
                                               .k2_path = folder_.Path("k2")}) {
    fs::create_directories(folder_.Path("data"));
  }

  // A data folder as a version-2 agent left it: the file key in "key2", the
  // signing key in clear.
  void LayOutVersion(const std::string& version) {
    // The files are the same for every version; only this number decides which steps Update picks.
    // It has no line end, since the number must be the whole content.
    WriteText(folder_.Path("config_version"), version);
    WriteText(folder_.Path("key2"), "0123456789abcdef");
    WriteText(folder_.Path("private.key"), kSigningKey);
  }

  Status Run() {
    // A new updater for each run makes a second Run start from what is on disk, as after a
    // restart.
    ConfigUpdater updater(keys_, config_);
    return Update(updater);
  }

  // The order of these members matters: keys_ is built from folder_ paths and from volume_, so
  // both must be declared before it.
  dz::testing::ScratchDataFolder folder_;
  utils::ConfigStore config_;
  FixedVolume volume_;
  crypto::KeyChain keys_;
};

TEST_F(ConfigUpdaterTest, FromVersionOneToFour) {
  LayOutVersion("1");
  LogTail log;
  auto st = Run();
  ASSERT_TRUE(st) << st.error().message() << "\n" << log.Text();
  EXPECT_TRUE(log.InOrder({"Start to update ConfigUpdater", "Do Updater_1_2", "Do Updater_2_3",
                           "Do Updater_3_4", "Update ConfigUpdater success from 1 to 4"}))
      << log.Text();
  EXPECT_EQ(ReadText(folder_.Path("config_version")), "4");
  EXPECT_FALSE(fs::exists(folder_.Path("key2")));
  EXPECT_EQ(ReadText(folder_.Path("k2")), "0123456789abcdef");
  // The file no longer holds the clear text, while the key chain below still returns it: the key
  // was encrypted, not lost or replaced.
  EXPECT_NE(ReadText(folder_.Path("private.key")), kSigningKey);
  auto key = keys_.GetPrivateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, kSigningKey);
  EXPECT_EQ(ReadText(folder_.Path("file_protection")), "agent");
}

TEST_F(ConfigUpdaterTest, VersionFourIsUpToDateAndTouchesNothing) {
  LayOutVersion("4");
  LogTail log;
  ASSERT_TRUE(Run());
  EXPECT_TRUE(log.InOrder({"Already Up-to-date"}));
  // The old-layout files are left under a current version number on purpose, because a step that
  // ran by mistake would move or encrypt them.
  EXPECT_TRUE(fs::exists(folder_.Path("key2")));
  EXPECT_EQ(ReadText(folder_.Path("private.key")), kSigningKey);
  EXPECT_FALSE(fs::exists(folder_.Path("file_protection")));
}

TEST_F(ConfigUpdaterTest, UnknownVersionsFindNoPathAndKeepTheirFile) {
  for (const char* version : {"0", "5"}) {
    LayOutVersion(version);
    auto st = Run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrNoPath()));
    EXPECT_EQ(ReadText(folder_.Path("config_version")), version);
    EXPECT_TRUE(fs::exists(folder_.Path("key2")));
  }
}

TEST_F(ConfigUpdaterTest, MissingOrBadVersionFileFailsTheUpgrade) {
  // No layout was written, so the version file is absent. That is an error for this updater,
  // unlike for VerifierdbUpdater.
  auto missing = Run();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));

  // 4 is the current version, so a parser that tolerated the line end would report success here.
  WriteText(folder_.Path("config_version"), "4\n");
  EXPECT_FALSE(Run()) << "the whole content must be the number";
}

TEST_F(ConfigUpdaterTest, FailedLastStepKeepsTheVersionAndTheChainCanRunAgain) {
  LayOutVersion("1");
  // "file_protection" cannot be written while a folder has its name.
  fs::create_directories(folder_.Path("file_protection"));
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUpdateEdgeFailed()));
  // Two steps have finished by now, yet the file still says 1, because the version is written only
  // after the whole chain.
  EXPECT_EQ(ReadText(folder_.Path("config_version")), "1");

  // The next start runs 2->3 again over its own finished work.
  fs::remove(folder_.Path("file_protection"));
  st = Run();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(folder_.Path("config_version")), "4");
  auto key = keys_.GetPrivateKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, kSigningKey) << "encrypted once, not twice";
}

TEST_F(ConfigUpdaterTest, StepTwoToThreeWithoutAnyFileKeyFails) {
  LayOutVersion("2");
  // With "key2" gone and no "k2" written, the step has no key to encrypt with and must leave the
  // signing key as it was.
  fs::remove(folder_.Path("key2"));
  auto st = Run();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUpdateEdgeFailed()));
  EXPECT_EQ(ReadText(folder_.Path("private.key")), kSigningKey);
}

TEST(VerifierdbUpdaterTest, MissingVersionFileIsUpToDate) {
  dz::testing::ScratchDataFolder folder;
  LogTail log;
  VerifierdbUpdater updater;
  // A missing version file means there is nothing to upgrade, and the run must not create the file
  // either.
  ASSERT_TRUE(Update(updater));
  EXPECT_TRUE(log.InOrder({"Start to update VerifierdbUpdater", "Already Up-to-date"}));
  EXPECT_FALSE(fs::exists(folder.Path("verifierdb_version")));

  // The bring-up records the version after opening: a new file, owner-only.
  ASSERT_TRUE(updater.SetVersion(kVerifierDbVersion));
  EXPECT_EQ(ReadText(folder.Path("verifierdb_version")), "2");
  EXPECT_EQ(dz::testing::ModeOf(folder.Path("verifierdb_version")),
            dz::testing::ReportedMode(0600));
}

TEST(VerifierdbUpdaterTest, VersionOneBecomesTwo) {
  dz::testing::ScratchDataFolder folder;
  // The test supplies the version file and no database, so the step has to succeed without one.
  WriteText(folder.Path("verifierdb_version"), "1");
  LogTail log;
  VerifierdbUpdater updater;
  ASSERT_TRUE(Update(updater));
  EXPECT_TRUE(log.InOrder({"Do Updater_1_2", "Update VerifierdbUpdater success from 1 to 2"}));
  EXPECT_EQ(ReadText(folder.Path("verifierdb_version")), "2");
}

}  // namespace
}  // namespace dz::updater
