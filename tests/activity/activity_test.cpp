/*
 * Checks how activity records are made, stored and turned into the sentences that are uploaded.
 * The tests start with placeholder replacement, go on to the conversion of one record to a
 * message, and then run a Recorder against a real database file in a temporary folder. The last
 * ones cover the flag that the recorder raises for pending records.
 */
#include "lib/activity/activity.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::activity {
namespace {

using namespace std::chrono;
using dz::testing::LogCapture;
using dz::testing::TempDir;

struct ReplaceCase {
  std::string tmpl;
  std::vector<std::string> args;
  std::string want;
  std::string error;  // "" when it succeeds
};

// Records an earlier run left in the cache (it crashed, or stopped while
// offline) go out with the first session, not with the next new record.
TEST(PendingActivityTest, TheProcessWideFlagStartsRaised) { EXPECT_TRUE(PendingActivity().Get()); }

// Placeholders are zero-based, and "[007]" reads as 7, which picks "h". One index out of range
// leaves the whole template unchanged: with two arguments, "[2]" also stops "[0]" and "[1]" from
// being replaced. Brackets without a number or without a closing bracket are plain text, and
// unused arguments are no error.
TEST(ReplaceWithArgsTest, Cases) {
  const ReplaceCase cases[] = {
      {"x[1]y[0]z[1]", {"a", "b"}, "xbyazb", ""},
      {"[0] and [1] of [2]", {"a", "b"}, "[0] and [1] of [2]", "index out of range"},
      {"no placeholders", {"a"}, "no placeholders", ""},
      {"[0]", {"a", "unused"}, "a", ""},
      {"[] [x] [0", {}, "[] [x] [0", ""},
      {"[007]!", {"a", "b", "c", "d", "e", "f", "g", "h"}, "h!", ""},
  };
  for (const auto& c : cases) {
    auto got = replaceWithArgs(c.tmpl, c.args);
    EXPECT_EQ(got.text, c.want) << c.tmpl;
    if (c.error.empty()) {
      EXPECT_TRUE(got.status) << c.tmpl;
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(got.status) << c.tmpl;
      EXPECT_EQ(got.status.error().message(), c.error);
    }
  }
}

// The index has more digits than a 64-bit integer can hold, so this covers a failing number
// conversion and not just the bounds check.
TEST(ReplaceWithArgsTest, ANumberTooLargeFailsWithTheTemplateUnchanged) {
  auto got = replaceWithArgs("x[99999999999999999999999]", {"a"});
  EXPECT_FALSE(got.status);
  EXPECT_EQ(got.text, "x[99999999999999999999999]");
}

db::ActivityCtx Record(std::string event, std::vector<std::string> args, int level = 0,
                       WallTime when = WallTime(seconds(1))) {
  return db::ActivityCtx{.ID = 7,
                         .Level = level,
                         .LogTime = {when, 3600},
                         .Actor = "anna",
                         .Event = std::move(event),
                         .DisplayArgs = std::move(args)};
}

TEST(ToMessageTest, LevelsTimestampsAndSentences) {
  // 1999900000 ns is 1999.9 ms, and the expected timestamp is 1999: fractions of a millisecond are
  // cut off, not rounded to 2000.
  auto m = ToMessage(Record("user_login_succeeded", {"anna", "pc1"}, 1,
                            WallTime(duration_cast<WallClock::duration>(nanoseconds(1999900000)))));
  ASSERT_TRUE(m);
  EXPECT_EQ(ToJsonText(protocol::ToJson(*m)),
            R"({"level":"warning","timestamp":1999,"actor":"anna",)"
            R"("event":"anna has signed in to pc1 successfully."})");

  // Levels outside 0 to 2 give an empty name, and the conversion still succeeds.
  const std::pair<int, std::string> levels[] = {
      {0, "info"}, {1, "warning"}, {2, "error"}, {7, ""}, {-1, ""}};
  for (const auto& [level, name] : levels) {
    auto msg = ToMessage(Record("agent_approved", {"pc1"}, level));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->Level, name) << level;
  }
}

TEST(ToMessageTest, UnknownEventOrMissingArgumentFails) {
  EXPECT_FALSE(ToMessage(Record("user_teleported", {"anna"})));
  // The sentence for this event needs three values: the old name, the new name and the host.
  EXPECT_FALSE(ToMessage(Record("user_renamed", {"a", "b"})));
  EXPECT_TRUE(ToMessage(Record("user_renamed", {"a", "b", "c"})));
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cache_.InitWithPath(tmp_.Sub("activity.db"))); }

  std::vector<db::ActivityCtx> Cached() {
    // The limit is far above what a test here stores, so the list is complete.
    auto rows = cache_.ListActivityCache(1000);
    EXPECT_TRUE(rows.status);
    return rows.rows;
  }
  // The sentences the cached records upload as.
  std::vector<std::string> Sentences() {
    std::vector<std::string> out;
    for (const auto& r : Cached()) {
      auto m = ToMessage(r);
      // A failed conversion becomes a marker in the list, so a comparison shows which event broke
      // instead of dereferencing an error.
      out.push_back(m ? m->Event : "<unconvertible " + r.Event + ">");
    }
    return out;
  }

  // Declaration order matters: the folder is created before the database and outlives it, and
  // recorder_ comes last because it is built from the members above it.
  TempDir tmp_;
  db::activityDb cache_;
  atomicSetter pending_;
  const WallTime now_ = WallTime(seconds(1700000000));
  // The fixed clock lets the tests compare stored times exactly.
  Recorder recorder_{cache_, pending_, "pc1", [this] { return now_; }};
};

// The sentences are not stored. Each call caches an event name with raw arguments, and Sentences()
// builds the text through ToMessage, so this test covers both halves, including the wording for
// privilege names such as "sudo".
TEST_F(RecorderTest, EveryOperationCachesItsSentenceWithTheHostName) {
  recorder_.AddUserEnabled("anna");
  recorder_.AddUserDisabled("anna");
  recorder_.AddUserRenamed("anna", "anne");
  recorder_.AddUserPrivilegeChanged("anne", "Administrator", "sudo");
  recorder_.AddUserPrivilegeChanged("anne", "sudo", "general");
  recorder_.AddUserSignedOut("anne");
  recorder_.AddAgentApproved();
  recorder_.AddAgentUpgraded("1.0.0-00221");
  EXPECT_EQ(Sentences(), (std::vector<std::string>{
                             "anna has been taken over by Vori Vuruduvu successfully.",
                             "anna has been disabled on pc1 successfully.",
                             "anna has been renamed to anne on pc1.",
                             "anne's privilege has been changed from admin to admin (password "
                             "required sudo) on pc1 successfully.",
                             "anne's privilege has been changed from admin (password required "
                             "sudo) to general user on pc1 successfully.",
                             "anne has been forced to sign out on pc1.",
                             "pc1 has been taken over by Vori Vuruduvu successfully.",
                             "Agent on pc1 has been upgraded to 1.0.0-00221 successfully.",
                         }));
  for (const auto& r : Cached()) {
    EXPECT_EQ(r.Level, 0);
    EXPECT_EQ(r.Actor, "system");
    EXPECT_EQ(r.LogTime.time, now_);
  }
  // The caller passed only "anna"; the recorder added the host name it was constructed with.
  EXPECT_EQ(Cached()[0].DisplayArgs, (std::vector<std::string>{"anna", "pc1"}));
  EXPECT_TRUE(pending_.Get());
}

TEST_F(RecorderTest, AFailedInsertLosesTheRecordButSetsThePendingFlag) {
  // InitWithPath is not called on this database, which makes the insert fail; the quoted name in
  // the log is empty for the same reason.
  db::activityDb closed;
  Recorder recorder(closed, pending_, "pc1");
  LogCapture log;
  recorder.AddAgentApproved();
  EXPECT_TRUE(pending_.Get());
  EXPECT_TRUE(log.Has("msg=\"InsertActivityCache: DB '' hasn't been initialized\"")) << log.Text();
}

TEST_F(RecorderTest, UpdateIfAgentUpgradedRecordsOncePerVersion) {
  TempDir folder;
  utils::ConfigStore config(
      [&](std::string_view name) { return Result<std::string>(folder.Sub(name)); });
  // No version is stored yet, and that counts as an upgrade: this first call writes the version
  // and adds a record. The second call finds the same version and adds nothing.
  recorder_.UpdateIfAgentUpgraded(config, "1.0.0-00220");
  EXPECT_EQ(dz::testing::ReadText(folder.Sub("agent_version")), "1.0.0-00220");
  recorder_.UpdateIfAgentUpgraded(config, "1.0.0-00220");
  ASSERT_EQ(Cached().size(), 1u);
  EXPECT_EQ(Cached()[0].Event, "agent_upgraded");
  EXPECT_EQ(Cached()[0].DisplayArgs, (std::vector<std::string>{"pc1", "1.0.0-00220"}));

  recorder_.UpdateIfAgentUpgraded(config, "1.0.0-00221");
  EXPECT_EQ(Cached().size(), 2u);
}

TEST_F(RecorderTest, UpdateIfAgentUpgradedRecordsNothingWhenTheVersionCannotBeWritten) {
  utils::ConfigStore config([&](std::string_view name) {
    // The "missing" folder is not created, so writing the version fails. A record made anyway
    // would be repeated at each later check, since the stored version would still differ.
    return Result<std::string>(tmp_.Sub("missing/" + std::string(name)));
  });
  LogCapture log;
  recorder_.UpdateIfAgentUpgraded(config, "1.0.0-00220");
  EXPECT_TRUE(Cached().empty());
  EXPECT_TRUE(log.Has("utils.SetConfig")) << log.Text();
}

TEST(AtomicSetterTest, FetchKeepsTheValueWhenTheProducerFails) {
  atomicSetter flag;
  flag.Set(true);
  // Fetch returns whether the producer succeeded, not the value: below, it returns true while
  // storing false.
  EXPECT_FALSE(flag.Fetch([]() -> Result<bool> { return Fail(Error("boom")); }));
  EXPECT_TRUE(flag.Get());
  EXPECT_TRUE(flag.Fetch([]() -> Result<bool> { return false; }));
  EXPECT_FALSE(flag.Get());
}

TEST(AtomicSetterTest, WaitEndsOnSetOrOnTheContext) {
  atomicSetter flag;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread setter([&] { flag.Set(true); });
  // The setter may run before or after the wait begins; the flag stays raised, so both orders
  // pass.
  EXPECT_TRUE(flag.Wait(ctx));
  setter.join();

  // Lowered again so that only the cancellation can end the second wait.
  flag.Set(false);
  std::thread canceller([&] { cancel(); });
  EXPECT_FALSE(flag.Wait(ctx));
  canceller.join();
}

}  // namespace
}  // namespace dz::activity
