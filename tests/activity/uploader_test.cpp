#include "lib/activity/uploader.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/db/db_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::activity {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::LogCapture;
using dz::testing::TempDir;

// The cloud session as the uploader sees it: accepts envelopes and reports,
// from a send loop of its own, whether each one was written or dropped.
class FakeSession {
 public:
  enum class Mode { kWrite, kDrop, kRefuse, kHold };

  SendFn Sender() {
    return [this](std::string_view channel, const OrderedJson& payload, WrittenFn written) {
      std::lock_guard lock(mu_);
      if (mode_ == Mode::kRefuse) return Status(Fail(Error("websocket timeout")));
      EXPECT_EQ(channel, "log");
      if (mode_ == Mode::kHold) {
        held_.push_back(std::move(written));
        return Ok();
      }
      const bool write = mode_ == Mode::kWrite;
      if (write) written_.push_back(payload);
      loops_.emplace_back([written, write] { written(write); });
      return Ok();
    };
  }
  void SetMode(Mode mode) {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  std::vector<OrderedJson> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  ~FakeSession() {
    for (auto& t : loops_) t.join();
  }

 private:
  std::mutex mu_;
  Mode mode_ = Mode::kWrite;
  std::vector<OrderedJson> written_;
  std::vector<WrittenFn> held_;
  std::vector<std::thread> loops_;
};

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cache_.InitWithPath(tmp_.Sub("activity.db"))); }
  void TearDown() override { StopSession(); }

  // `n` records in one batch, as n AddToCache calls would leave them.
  void Add(int n, std::string event = "user_signed_out") {
    std::vector<db::ActivityCtx> records;
    for (int i = 0; i < n; ++i) {
      records.push_back(db::ActivityCtx{.LogTime = db::ZonedTime::Local(WallClock::now()),
                                        .Actor = "system",
                                        .Event = event,
                                        .DisplayArgs = {"u" + std::to_string(added_++), "pc1"}});
    }
    ASSERT_TRUE(cache_.InsertActivityCache(records));
    pending_.Set(true);
  }
  // `n` rows whose log_time no reader accepts, as a damaged file or another
  // program could leave them.
  void AddUnreadable(int n) {
    std::string sql;
    for (int i = 0; i < n; ++i) {
      sql +=
          "INSERT INTO activity_cache (level, log_time, actor, event, display_args) VALUES "
          "(0, 'yesterday', 'system', 'user_signed_out', '[]');";
    }
    db::testing::ExecRaw(tmp_.Sub("activity.db"), sql);
  }
  size_t CacheSize() { return cache_.ListActivityCache(10000).rows.size(); }
  // Every row in the file, readable or not.
  std::string RowsInFile() {
    auto count =
        db::testing::QueryColumn(tmp_.Sub("activity.db"), "SELECT count(*) FROM activity_cache");
    return count.empty() ? "" : count[0];
  }

  // One cloud session's uploader on its own thread.
  void StartSession(Duration period = 50ms) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    uploader_ = std::thread([this, ctx, period] {
      Uploader(cache_, pending_, flags_, session_.Sender(), period).Run(ctx);
    });
  }
  void StopSession() {
    if (cancel_) cancel_();
    if (uploader_.joinable()) uploader_.join();
    cancel_ = nullptr;
  }
  // The actors' user names of every written batch, batch by batch.
  std::vector<std::vector<std::string>> WrittenBatches() {
    std::vector<std::vector<std::string>> out;
    for (const auto& payload : session_.Written()) {
      std::vector<std::string> batch;
      for (const auto& m : payload) {
        std::string event = m["event"];
        batch.push_back(event.substr(0, event.find(' ')));
      }
      out.push_back(batch);
    }
    return out;
  }

  TempDir tmp_;
  db::activityDb cache_;
  atomicSetter pending_;
  utils::FlagWatcher flags_;
  FakeSession session_;
  std::thread uploader_;
  CancelFunc cancel_;
  int added_ = 0;
};

TEST_F(UploaderTest, RecordsWaitForTheSessionThenGoOutOldestHundredFirst) {
  Add(250);
  StartSession();
  // Not connected: nothing leaves the cache.
  flags_.Set(true, {utils::kFlagDeviceStatusSet});
  EXPECT_FALSE(Eventually([&] { return !session_.Written().empty(); }, 300ms));

  flags_.Set(true, {utils::kFlagConnected});
  ASSERT_TRUE(Eventually([&] { return CacheSize() == 0; }));
  auto batches = WrittenBatches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 100u);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[0].front(), "u0");
  EXPECT_EQ(batches[1].front(), "u100");
  EXPECT_EQ(batches[2].back(), "u249");
  // An empty cache lowers the flag; a new record raises it and goes out.
  EXPECT_TRUE(Eventually([&] { return !pending_.Get(); }));
  Add(1);
  ASSERT_TRUE(Eventually([&] { return WrittenBatches().size() == 4; }));
  EXPECT_EQ(WrittenBatches()[3], std::vector<std::string>{"u250"});
}

// A full batch of unreadable rows at the head of the cache must not pass for
// an empty cache: the records behind them still go out, and the rows that
// can never be sent leave the file.
TEST_F(UploaderTest, UnreadableRowsAtTheHeadDoNotHoldBackTheRecordsBehindThem) {
  AddUnreadable(150);
  Add(3);
  flags_.Set(true, {utils::kFlagConnected});
  LogCapture log;
  StartSession(1h);
  ASSERT_TRUE(Eventually([&] { return WrittenBatches().size() == 1; })) << log.Text();
  EXPECT_EQ(WrittenBatches()[0], (std::vector<std::string>{"u0", "u1", "u2"}));
  EXPECT_TRUE(Eventually([&] { return RowsInFile() == "0"; })) << RowsInFile();
  EXPECT_TRUE(log.Has("delete activity record 150: sql: Scan error on column index 2"))
      << log.Text();
}

TEST_F(UploaderTest, BatchesAreAPeriodApart) {
  Add(101);
  flags_.Set(true, {utils::kFlagConnected});
  StartSession(1h);
  ASSERT_TRUE(Eventually([&] { return WrittenBatches().size() == 1; }));
  // The second batch waits for the period, which this session never reaches.
  EXPECT_FALSE(Eventually([&] { return WrittenBatches().size() > 1; }, 300ms));
  EXPECT_EQ(CacheSize(), 1u);
}

TEST_F(UploaderTest, AnUnknownEventIsDroppedWithItsBatch) {
  Add(1);
  Add(1, "user_teleported");
  Add(1);
  LogCapture log;
  flags_.Set(true, {utils::kFlagConnected});
  StartSession();
  ASSERT_TRUE(Eventually([&] { return CacheSize() == 0; }));
  EXPECT_EQ(WrittenBatches(), (std::vector<std::vector<std::string>>{{"u0", "u2"}}));
  EXPECT_TRUE(log.Has("convert to activity message failed: db.ActivityCtx{ID:2, Level:0"))
      << log.Text();
}

TEST_F(UploaderTest, ABatchDroppedUnsentStaysForTheNextSession) {
  Add(3);
  flags_.Set(true, {utils::kFlagConnected});
  session_.SetMode(FakeSession::Mode::kDrop);
  LogCapture log;
  StartSession(1h);
  ASSERT_TRUE(Eventually([&] {
    return log.Has("upload activity failed: activity batch dropped before it was written");
  })) << log.Text();
  StopSession();
  EXPECT_EQ(CacheSize(), 3u);

  session_.SetMode(FakeSession::Mode::kWrite);
  StartSession();
  ASSERT_TRUE(Eventually([&] { return CacheSize() == 0; }));
  EXPECT_EQ(WrittenBatches(), (std::vector<std::vector<std::string>>{{"u0", "u1", "u2"}}));
}

TEST_F(UploaderTest, ASessionEndingBeforeTheWriteKeepsTheBatch) {
  Add(2);
  flags_.Set(true, {utils::kFlagConnected});
  session_.SetMode(FakeSession::Mode::kHold);
  StartSession();
  ASSERT_TRUE(Eventually([&] { return session_.Held() == 1; }));
  StopSession();
  EXPECT_EQ(CacheSize(), 2u);
}

TEST_F(UploaderTest, AQueueingFailureKeepsTheBatch) {
  Add(2);
  flags_.Set(true, {utils::kFlagConnected});
  session_.SetMode(FakeSession::Mode::kRefuse);
  LogCapture log;
  StartSession(1h);
  ASSERT_TRUE(Eventually([&] { return log.Has("upload activity failed: websocket timeout"); }))
      << log.Text();
  StopSession();
  EXPECT_EQ(CacheSize(), 2u);
}

TEST_F(UploaderTest, RunUploaderLogsAndMarksItsGroupDone) {
  LogCapture log;
  WaitGroup group;
  group.Add(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { RunUploader(ctx, group, session_.Sender()); });
  cancel();
  EXPECT_TRUE(group.WaitFor(10s));
  t.join();
  EXPECT_TRUE(log.Has("msg=\"[activity upload thread] start\""));
  EXPECT_TRUE(log.Has("msg=\"[activity upload thread] stop\""));
}

}  // namespace
}  // namespace dz::activity
