// The uploader on the real conversation, with a test connection: a batch
// that never reached the connection stays cached.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/activity/uploader.h"
#include "lib/websocket/conversation.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::activity {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;

// Reads block until Close; writes are recorded, or fail while `fail_writes`.
class TestConnection : public websocket::ConnectionInterface {
 public:
  explicit TestConnection(bool fail_writes) : fail_writes_(fail_writes) {}
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Ok();
  }
  Result<websocket::WireMessage> ReadMessage() override {
    std::unique_lock lock(mu_);
    // The predicate makes a Close that came before this call count too, so a late reader does not
    // hang.
    cv_.wait(lock, [this] { return closed_; });
    return Fail(Error("use of closed network connection"));
  }
  Status WriteMessage(websocket::MessageType, std::string_view data) override {
    std::lock_guard lock(mu_);
    if (fail_writes_ || closed_) {
      // A broken connection fails its reads as well.
      closed_ = true;
      cv_.notify_all();
      return Fail(Error("broken pipe"));
    }
    written_.emplace_back(data);
    return Ok();
  }
  std::vector<std::string> Written() {
    // Returns a copy made under the lock, because the conversation's thread may still be writing.
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_writes_;
  bool closed_ = false;
  std::vector<std::string> written_;
};

// Joins a real cache, uploader and conversation, with the connection as the only fake part. The
// cache starts with one record, and both the pending and connected flags are raised before the
// uploader runs. Each test decides when the conversation's loops start, which controls whether a
// batch stays in the buffer or reaches the connection.
class UploaderOnConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cache_.InitWithPath(tmp_.Sub("activity.db")));
    ASSERT_TRUE(cache_.InsertActivityCache(
        {{.Actor = "system", .Event = "agent_approved", .DisplayArgs = {"pc1"}}}));
    pending_.Set(true);
    flags_.Set(true, {utils::kFlagConnected});
  }
  void TearDown() override {
    // Cancel comes before join, or the join would wait for an uploader that has no reason to stop.
    // This also runs after a failed ASSERT, when the test has not joined the thread itself.
    if (cancel_) cancel_();
    if (uploader_.joinable()) uploader_.join();
  }
  void StartUploader() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    SendFn send = [this](std::string_view channel, const OrderedJson& payload, WrittenFn done) {
      Status st = conversation_.BufferResponse(channel, payload, std::move(done));
      // Counts batches accepted into the buffer, which says nothing yet about their being written.
      if (st) ++queued_;
      return st;
    };
    uploader_ = std::thread(
        [this, ctx = ctx, send] { Uploader(cache_, pending_, flags_, send, 50ms).Run(ctx); });
  }
  size_t Cached() { return cache_.ListActivityCache(100).rows.size(); }

  dz::testing::TempDir tmp_;
  db::activityDb cache_;
  atomicSetter pending_;
  utils::FlagWatcher flags_;
  websocket::Conversation conversation_{2s};
  std::thread uploader_;
  CancelFunc cancel_;
  std::atomic<int> queued_{0};
};

TEST_F(UploaderOnConversationTest, ABatchLeftInTheBufferAtSessionEndStaysAndGoesOutNextSession) {
  auto first = std::make_shared<TestConnection>(false);
  conversation_.Arm(first);  // no loops run: the batch waits in the buffer
  StartUploader();
  // Waits until the batch is in the buffer; arming the second connection earlier would not test a
  // batch left behind.
  ASSERT_TRUE(Eventually([&] { return queued_ == 1; }));
  auto second = std::make_shared<TestConnection>(false);
  conversation_.Arm(second);  // the first session ends with the batch unsent
  // Being accepted into the buffer must not remove the record from the cache.
  EXPECT_EQ(Cached(), 1u);
  EXPECT_TRUE(first->Written().empty());

  std::thread loops([&] { conversation_.Run(); });
  // The record goes once a write has succeeded. The single message on the second connection then
  // shows that the batch was not sent twice.
  ASSERT_TRUE(Eventually([&] { return Cached() == 0; }));
  ASSERT_EQ(second->Written().size(), 1u);
  EXPECT_NE(second->Written()[0].find("pc1 has been taken over"), std::string::npos);
  // Ends the session, so that Run returns and the join can finish.
  conversation_.CloseConnection();
  loops.join();
}

TEST_F(UploaderOnConversationTest, AFailedWriteKeepsTheBatch) {
  auto broken = std::make_shared<TestConnection>(true);
  conversation_.Arm(broken);
  std::thread loops([&] { conversation_.Run(); });
  StartUploader();
  loops.join();  // the failed write ends the session
  EXPECT_EQ(Cached(), 1u);
  // Stopping the uploader before the second check rules out a late removal: by then, no thread is
  // left that could touch the cache.
  cancel_();
  uploader_.join();
  EXPECT_EQ(Cached(), 1u);
}

}  // namespace
}  // namespace dz::activity
