/*
 * Runs the activity cache store against a real database file and checks what it stores, lists and
 * deletes. Each fixture test opens its own database in SetUp, acts through activityDb, and looks
 * at the listing or, through a second raw connection, at the stored text. ExecRaw plants rows by
 * hand to show which bad values are read as empty, dropped, or end a listing. Ids are given from 1
 * upwards in insertion order, and the expected values rely on that.
 */
#include "lib/db/activity_db.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/db/db_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::db {
namespace {

using namespace std::chrono;
using testing::ExecRaw;
using testing::QueryColumn;

// 2024-03-05 06:07:08 UTC.
const WallTime kBase = WallTime(seconds(1709618828));

class ActivityDbTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on an unopened store.
  void SetUp() override {
    path_ = tmp_.Sub("activity.db");
    auto st = db_.InitWithPath(path_);
    ASSERT_TRUE(st) << st.error();
  }

  // `when` pairs the instant with its offset from UTC in seconds. "<host>" carries the characters
  // that the JSON form escapes.
  static ActivityCtx Record(const std::string& actor, ZonedTime when = {kBase, 0}) {
    return ActivityCtx{.ID = 999,  // ignored on insert
                       .Level = 1,
                       .LogTime = when,
                       .Actor = actor,
                       .Event = "user_signed_in",
                       .DisplayArgs = {"anna", "<host>"}};
  }

  // Declared before db_ and so destroyed after it.
  dz::testing::TempDir tmp_;
  std::string path_;
  activityDb db_;
};

TEST_F(ActivityDbTest, FileAndJournalAreOwnerOnly) {
  // The insert makes the engine create the journal, which stays on disk after the write for its
  // mode to be read.
  ASSERT_TRUE(db_.InsertActivityCache({Record("anna")}));
  EXPECT_EQ(testing::ModeOf(path_), testing::ReportedMode(0600));
  EXPECT_EQ(testing::ModeOf(path_ + "-journal"), testing::ReportedMode(0600));
}

// The agreed column table of "activity_cache".
const std::vector<testing::AgreedColumn> kActivityTable = {
    {"id", "INTEGER", "PRIMARY KEY AUTOINCREMENT"},
    {"level", "INTEGER", "NOT NULL"},
    {"log_time", "TIMESTAMP", "NOT NULL"},
    {"actor", "TEXT", "NOT NULL"},
    {"event", "TEXT", "NOT NULL"},
    {"display_args", "JSON", "NOT NULL"},
};

// The schema as the engine understands it, compared with the agreed table.
TEST_F(ActivityDbTest, SchemaIsTheAgreedOne) {
  // sqlite_sequence is the engine's own table, made because of AUTOINCREMENT. An INTEGER primary
  // key is the row id itself and needs no index, so both uniqueness lists below are empty.
  EXPECT_EQ(QueryColumn(path_, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name"),
            (std::vector<std::string>{"table activity_cache", "table sqlite_sequence"}));
  EXPECT_EQ(testing::EngineColumns(path_, "activity_cache"),
            testing::AgreedColumns(kActivityTable));
  EXPECT_EQ(testing::EngineUniqueness(path_, "activity_cache"),
            testing::AgreedUniqueness(kActivityTable));
}

// AUTOINCREMENT by what it does: the id of a deleted newest record is never
// given again, so an id the uploader holds names one record only.
TEST_F(ActivityDbTest, DeletedIdIsNotReused) {
  ASSERT_TRUE(db_.InsertActivityCache({Record("a"), Record("b"), Record("c")}));
  // Rows 2 and 3 go, leaving 1 as the highest id. A plain row id would continue with 2;
  // AUTOINCREMENT continues with 4.
  ASSERT_TRUE(db_.DeleteActivityCache({2, 3}));
  ASSERT_TRUE(db_.InsertActivityCache({Record("d")}));
  auto listed = db_.ListActivityCache(100);
  ASSERT_TRUE(listed.status) << listed.status.error();
  std::vector<std::pair<uint64_t, std::string>> rows;
  for (const auto& r : listed.rows) rows.emplace_back(r.ID, r.Actor);
  EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, std::string>>{{1, "a"}, {4, "d"}}));
}

TEST_F(ActivityDbTest, ListGivesTheOldestRecordsInIdOrder) {
  std::vector<ActivityCtx> records;
  for (int i = 0; i < 250; ++i) records.push_back(Record("actor" + std::to_string(i)));
  ASSERT_TRUE(db_.InsertActivityCache(records));

  auto listed = db_.ListActivityCache(100);
  ASSERT_TRUE(listed.status) << listed.status.error();
  ASSERT_EQ(listed.rows.size(), 100u);
  for (size_t i = 0; i < listed.rows.size(); ++i) {
    EXPECT_EQ(listed.rows[i].ID, i + 1);
    ActivityCtx want = Record("actor" + std::to_string(i));
    // Record sets 999, which the store replaces with its own id; the comparison then covers the
    // whole record.
    want.ID = i + 1;
    EXPECT_EQ(listed.rows[i], want);
  }
}

TEST_F(ActivityDbTest, DeleteRemovesTheGivenIds) {
  ASSERT_TRUE(db_.InsertActivityCache({Record("a"), Record("b"), Record("c")}));
  // Id 42 names no row and is no error, and neither is an empty list, for deleting or inserting.
  ASSERT_TRUE(db_.DeleteActivityCache({1, 3, 42}));
  auto listed = db_.ListActivityCache(100);
  ASSERT_EQ(listed.rows.size(), 1u);
  EXPECT_EQ(listed.rows[0].Actor, "b");
  EXPECT_TRUE(db_.DeleteActivityCache({}));
  EXPECT_TRUE(db_.InsertActivityCache({}));
}

TEST_F(ActivityDbTest, LogTimeStorageFormRoundTrips) {
  // The text shows local time at the offset, with the fraction's trailing zeros cut: 06:07:08 UTC
  // at 19800 seconds is 11:37:08+05:30, and at -8 hours it falls on the day before. One
  // millisecond before 1970 must round down to 23:59:59 plus .999, not towards zero.
  const struct {
    ZonedTime time;
    const char* stored;
  } cases[] = {
      {{kBase, 0}, "2024-03-05 06:07:08+00:00"},
      {{kBase + milliseconds(500), 0}, "2024-03-05 06:07:08.5+00:00"},
      {{kBase + nanoseconds(123456789), 3600}, "2024-03-05 07:07:08.123456789+01:00"},
      {{kBase + microseconds(10), 5 * 3600 + 1800}, "2024-03-05 11:37:08.00001+05:30"},
      {{kBase, -8 * 3600}, "2024-03-04 22:07:08-08:00"},
      {{WallTime(milliseconds(-1)), 0}, "1969-12-31 23:59:59.999+00:00"},
  };
  std::vector<ActivityCtx> records;
  for (const auto& c : cases) records.push_back(Record("x", c.time));
  ASSERT_TRUE(db_.InsertActivityCache(records));

  std::vector<std::string> want_stored;
  for (const auto& c : cases) want_stored.push_back(c.stored);
  // Checked as raw text first, since a wrong form could still survive the round trip through the
  // store.
  EXPECT_EQ(QueryColumn(path_, "SELECT log_time FROM activity_cache ORDER BY id"), want_stored);

  auto listed = db_.ListActivityCache(100);
  ASSERT_TRUE(listed.status) << listed.status.error();
  ASSERT_EQ(listed.rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(listed.rows[i].LogTime, cases[i].time) << cases[i].stored;
  }
}

TEST(LogTimeTest, RejectsOtherForms) {
  // Among them are a missing offset, a T or Z, a dot without digits, ten fraction digits, 30
  // February, hour 24, an offset without its colon, a trailing space, and dates beyond what the
  // clock can hold.
  for (const char* text :
       {"", "2024-03-05 06:07:08", "2024-03-05T06:07:08+00:00", "2024-03-05 06:07:08Z",
        "2024-03-05 06:07:08.+00:00", "2024-03-05 06:07:08.1234567890+00:00",
        "2024-02-30 06:07:08+00:00", "2024-03-05 24:00:00+00:00", "2024-03-05 06:07:08+0100",
        "2024-03-05 06:07:08+01:00 ", "0001-01-01 00:00:00+00:00", "1677-09-21 00:00:00+00:00",
        "2262-04-12 00:00:00+00:00", "9999-12-31 23:59:59.999999999+00:00"}) {
    EXPECT_FALSE(ParseLogTime(text)) << text;
  }
}

TEST(LogTimeTest, ReadsTheClocksWholeRange) {
  // A signed 64-bit count of nanoseconds reaches from 21 September 1677 to 11 April 2262, both
  // days only in part. The second text is 05:00:00.5 UTC, still inside, and must keep its offset
  // when formatted.
  for (const char* text : {"1677-09-22 00:00:00+00:00", "2262-04-11 00:00:00.5-05:00"}) {
    auto parsed = ParseLogTime(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(FormatLogTime(*parsed), text);
  }
}

TEST_F(ActivityDbTest, DisplayArgsThatAreNotAJsonListReadBackEmpty) {
  // One element that is not a string empties the whole list, "x" included. The row itself is still
  // listed.
  ExecRaw(path_,
          "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES "
          "(0, '2024-03-05 06:07:08+00:00', 'a', 'e', 'not json'), "
          "(0, '2024-03-05 06:07:08+00:00', 'b', 'e', '[\"x\", 1]'), "
          "(0, '2024-03-05 06:07:08+00:00', 'c', 'e', '[\"x\", \"y\"]');");
  auto listed = db_.ListActivityCache(10);
  ASSERT_TRUE(listed.status) << listed.status.error();
  ASSERT_EQ(listed.rows.size(), 3u);
  EXPECT_TRUE(listed.rows[0].DisplayArgs.empty());
  EXPECT_TRUE(listed.rows[1].DisplayArgs.empty());
  EXPECT_EQ(listed.rows[2].DisplayArgs, (std::vector<std::string>{"x", "y"}));
}

TEST_F(ActivityDbTest, DisplayArgsAreStoredAsHtmlSafeJson) {
  ASSERT_TRUE(db_.InsertActivityCache({Record("a")}));
  EXPECT_EQ(QueryColumn(path_, "SELECT display_args FROM activity_cache"),
            std::vector<std::string>{"[\"anna\",\"\\u003chost\\u003e\"]"});
  EXPECT_EQ(ActivityCtx{}.MarshalDisplayArgs(), "[]");
}

TEST_F(ActivityDbTest, ARowWithAnUnreadableTimeIsSkippedWithAnErrorLine) {
  ASSERT_TRUE(db_.InsertActivityCache({Record("a")}));
  // Lands between two good rows as id 2, so the listing has to carry on past it.
  ExecRaw(path_,
          "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES "
          "(0, 'yesterday', 'b', 'e', '[]');");
  ASSERT_TRUE(db_.InsertActivityCache({Record("c")}));
  dz::testing::LogCapture log;
  auto listed = db_.ListActivityCache(10);
  ASSERT_TRUE(listed.status) << listed.status.error();
  ASSERT_EQ(listed.rows.size(), 2u);
  EXPECT_EQ(listed.rows[0].Actor, "a");
  EXPECT_EQ(listed.rows[1].Actor, "c");
  // Column indexes count from 0: id, level, log_time.
  EXPECT_TRUE(
      log.Has("level=error msg=\"delete activity record 2: sql: Scan error on column "
              "index 2, name \\\"log_time\\\": parsing time \\\"yesterday\\\": "
              "invalid format\""))
      << log.Text();
  // It can never be sent, so it leaves the file.
  EXPECT_EQ(QueryColumn(path_, "SELECT actor FROM activity_cache ORDER BY id"),
            (std::vector<std::string>{"a", "c"}));
}

// Unreadable rows do not count against the limit: the listing reads past
// them until it has `limit` records or the cache ends.
TEST_F(ActivityDbTest, UnreadableRowsDoNotTakeTheirPlaceInTheLimit) {
  const std::string bad =
      "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES "
      "(0, '2024-13-01 00:00:00+00:00', 'bad', 'e', '[]');";
  std::vector<ActivityCtx> head, tail;
  for (int i = 0; i < 3; ++i) head.push_back(Record("h" + std::to_string(i)));
  for (int i = 0; i < 110; ++i) tail.push_back(Record("t" + std::to_string(i)));
  ASSERT_TRUE(db_.InsertActivityCache(head));
  std::string bad_rows;
  // 120 bad rows are more than the limit of 100, so reading just 100 rows would give only the
  // three head records.
  for (int i = 0; i < 120; ++i) bad_rows += bad;
  ExecRaw(path_, bad_rows);
  ASSERT_TRUE(db_.InsertActivityCache(tail));

  auto listed = db_.ListActivityCache(100);
  ASSERT_TRUE(listed.status) << listed.status.error();
  ASSERT_EQ(listed.rows.size(), 100u);
  EXPECT_EQ(listed.rows[0].Actor, "h0");
  EXPECT_EQ(listed.rows[3].Actor, "t0");
  // 3 head records and 97 tail records fill the 100, so the last one is t96.
  EXPECT_EQ(listed.rows[99].Actor, "t96");
  EXPECT_EQ(QueryColumn(path_, "SELECT count(*) FROM activity_cache WHERE actor = 'bad'"),
            std::vector<std::string>{"0"});

  EXPECT_EQ(db_.ListActivityCache(1000).rows.size(), 113u);
}

TEST_F(ActivityDbTest, ARowOfAnotherShapeStillEndsTheList) {
  ASSERT_TRUE(db_.InsertActivityCache({Record("a")}));
  // The column's INTEGER affinity cannot convert 'high', so SQLite stores it as text. Unlike an
  // unreadable time, it fails the listing, which still hands back the row read before it.
  ExecRaw(path_,
          "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES "
          "('high', '2024-03-05 06:07:08+00:00', 'b', 'e', '[]');");
  auto listed = db_.ListActivityCache(10);
  EXPECT_FALSE(listed.status);
  ASSERT_EQ(listed.rows.size(), 1u);
  EXPECT_EQ(listed.rows[0].Actor, "a");
}

TEST(ActivityDbUninitialisedTest, EveryOperationFails) {
  // Empty lists succeed on an opened store, so the failures here show that the check for one comes
  // first.
  activityDb db;
  const std::string want = "DB '' hasn't been initialized";
  EXPECT_EQ(db.InsertActivityCache({}).error().message(), want);
  EXPECT_EQ(db.DeleteActivityCache({}).error().message(), want);
  auto listed = db.ListActivityCache(10);
  EXPECT_EQ(listed.status.error().message(), want);
  EXPECT_TRUE(listed.rows.empty());
}

}  // namespace
}  // namespace dz::db
