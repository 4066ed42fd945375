/*
 * Exercises the broker that turns a sign-in's wait into a query on the cloud connection and an
 * answer coming back through Done. A fake session records what is queued, can be told to fail, and
 * counts closings. Most tests run Request on a second thread, wait until the session has seen the
 * query, and only then call Done, because an answer that nobody waits for is dropped. Besides the
 * result, they check that no request stays pending and whether the connection was closed.
 */
#include "lib/login_manager/login_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "tests/support/subprocess.h"

namespace dz::login_manager {
namespace {

using namespace std::chrono_literals;
using user_context::UserCtx;

// Stands for the session's own queueing timeout; the broker learns of it only through
// IsQueueTimeout.
const Error kQueueTimeout = Error::Sentinel("websocket timeout");

// Records what the broker queues and whether it closed the connection.
class RecordingSession : public CloudSession {
 public:
  Status BufferResponse(std::string_view channel, const OrderedJson& payload) override {
    // Request calls this on its own thread while the test polls SentCount, so both take the lock.
    std::lock_guard lock(mu_);
    // A failing call returns before it is recorded, so SentCount counts successes only.
    if (fail_with) return Fail(*fail_with);
    sent.emplace_back(std::string(channel), ToJsonText(payload));
    return Ok();
  }
  bool IsQueueTimeout(const Error& err) const override { return Is(err, kQueueTimeout); }
  void CloseConnection() override { ++closed; }

  size_t SentCount() {
    std::lock_guard lock(mu_);
    return sent.size();
  }

  std::mutex mu_;
  // While set, BufferResponse fails with this error.
  std::optional<Error> fail_with;
  std::vector<std::pair<std::string, std::string>> sent;
  std::atomic<int> closed{0};
};

// Starts connected, since Request fails at once without that flag.
class LoginManagerTest : public ::testing::Test {
 protected:
  LoginManagerTest() { flags_.Set(true, {utils::kFlagConnected}); }

  RecordingSession session_;
  utils::FlagWatcher flags_;
  // Declared last, because it is built from the two members above and must be destroyed before
  // them.
  LoginManager broker_{session_, flags_};
};

UserCtx Alice() {
  return UserCtx{.UserID = "u-1", .Username = "Alice", .UserStatus = "Active", .Version = 7};
}

// Names match without regard to case: one Done for "Alice" releases both "alice" and "ALICE", and
// both receive the record with the spelling it came with.
TEST_F(LoginManagerTest, OneDoneCompletesEveryCaseOfTheName) {
  auto lower = std::async(std::launch::async, [&] { return broker_.Request("alice", 30s); });
  auto upper = std::async(std::launch::async, [&] { return broker_.Request("ALICE", 30s); });
  // Both queries must be out before Done is called; a request that came later would miss the
  // answer and wait its full 30 seconds.
  ASSERT_TRUE(testing::Eventually([&] { return session_.SentCount() == 2; }));

  broker_.Done(Alice(), false);

  for (auto* f : {&lower, &upper}) {
    Result<UserCtx> got = f->get();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, Alice());
  }
  EXPECT_EQ(broker_.Pending(), 0u);
  EXPECT_EQ(session_.closed, 0);
}

TEST_F(LoginManagerTest, QueriesTheUserChannelByUsername) {
  auto req = std::async(std::launch::async, [&] { return broker_.Request("bob", 30s); });
  ASSERT_TRUE(testing::Eventually([&] { return session_.SentCount() == 1; }));
  broker_.Done(UserCtx{.Username = "bob"}, false);
  ASSERT_TRUE(req.get().has_value());
  // Reading sent without the lock is fine here: get() has returned, so the requesting thread is
  // done with it.
  EXPECT_EQ(session_.sent[0].first, "user");
  EXPECT_EQ(session_.sent[0].second, R"({"users":[{"id":"bob","version":0}],"idType":"Username"})");
}

// The record is complete and active, yet the forbidden flag alone decides the outcome.
TEST_F(LoginManagerTest, ForbiddenWinsOverAFullRecord) {
  auto req = std::async(std::launch::async, [&] { return broker_.Request("alice", 30s); });
  ASSERT_TRUE(testing::Eventually([&] { return session_.SentCount() == 1; }));
  broker_.Done(Alice(), true);
  Result<UserCtx> got = req.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrUserForbidden));
}

// "alicia" shares its first four letters with "alice" but must not match. The second Done shows
// that the request was still able to complete.
TEST_F(LoginManagerTest, DoneForAnotherUserLeavesTheRequestPending) {
  auto req = std::async(std::launch::async, [&] { return broker_.Request("alice", 30s); });
  ASSERT_TRUE(testing::Eventually([&] { return session_.SentCount() == 1; }));
  broker_.Done(UserCtx{.Username = "alicia"}, false);
  EXPECT_EQ(broker_.Pending(), 1u);
  broker_.Done(Alice(), false);
  EXPECT_TRUE(req.get().has_value());
}

// No answer comes within 50 ms, so the broker gives up, closes the connection once and forgets the
// request.
TEST_F(LoginManagerTest, TimeOutClosesTheConnectionAndALateAnswerIsDropped) {
  Result<UserCtx> got = broker_.Request("alice", 50ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrLoginRequestTimeout));
  EXPECT_EQ(session_.closed, 1);
  EXPECT_EQ(broker_.Pending(), 0u);

  broker_.Done(Alice(), false);  // nobody waits any more
  EXPECT_EQ(broker_.Pending(), 0u);
}

TEST_F(LoginManagerTest, DisconnectedFailsAtOnceWithoutTraffic) {
  flags_.Set(false, {utils::kFlagConnected});
  // A limit of an hour: waiting for it would hang the test.
  Result<UserCtx> got = broker_.Request("alice", 1h);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrLoginRequestTimeout));
  EXPECT_EQ(session_.SentCount(), 0u);
  EXPECT_EQ(session_.closed, 0);
  EXPECT_EQ(broker_.Pending(), 0u);
}

// A queueing timeout reads as a sign-in timeout, any other failure as an internal error. Neither
// closes the connection, unlike a query that was sent and never answered.
TEST_F(LoginManagerTest, QueueingFailuresLeaveTheConnectionAlone) {
  struct Case {
    Error failure;
    const Error& want;
  };
  // The first error wraps the sentinel, so it is recognised only if the whole chain is searched.
  const Case cases[] = {
      {Error::Wrap("queue full", kQueueTimeout), ErrLoginRequestTimeout},
      {Error("connection reset"), ErrInternal},
  };
  for (const Case& c : cases) {
    session_.fail_with = c.failure;
    // With a limit of an hour, the test ends quickly only if the failure is returned without
    // waiting.
    Result<UserCtx> got = broker_.Request("alice", 1h);
    ASSERT_FALSE(got.has_value()) << c.failure.message();
    EXPECT_TRUE(Is(got.error(), c.want)) << got.error().message();
    EXPECT_EQ(broker_.Pending(), 0u);
  }
  EXPECT_EQ(session_.closed, 0);
}

// Done runs inside BufferResponse, on the thread that is still in Request. So the broker must
// register the request before queueing it, and must not hold a lock across the call that Done
// needs too.
TEST_F(LoginManagerTest, AnAnswerDuringQueueingIsNotLost) {
  // The answer arrives before BufferResponse returns.
  class AnsweringSession : public RecordingSession {
   public:
    LoginManager* broker = nullptr;
    Status BufferResponse(std::string_view, const OrderedJson&) override {
      broker->Done(Alice(), false);
      return Ok();
    }
  } session;
  LoginManager broker(session, flags_);
  // Session and broker refer to each other, so this link can be set only once both exist; it must
  // be set before Request.
  session.broker = &broker;
  Result<UserCtx> got = broker.Request("alice", 30s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->UserID, "u-1");
}

// The operator's "last synchronised": every applied record counts, whether or
// not a sign-in waited for it; a refusal or a record without id does not.
TEST_F(LoginManagerTest, RemembersWhenEachUsersRecordWasLastApplied) {
  EXPECT_FALSE(broker_.LastApplied("u-1"));
  // Nobody has asked for alice here; the record counts all the same.
  broker_.Done(UserCtx{.UserID = "u-1", .Username = "alice"}, false);
  broker_.Done(UserCtx{.UserID = "u-2", .Username = "bob"}, true);
  broker_.Done(UserCtx{.Username = "carol"}, false);
  EXPECT_TRUE(broker_.LastApplied("u-1"));
  EXPECT_FALSE(broker_.LastApplied("u-2")) << "a refusal is no synchronisation";
  EXPECT_FALSE(broker_.LastApplied("")) << "a record without id names nobody";
  EXPECT_FALSE(broker_.LastApplied("alice")) << "kept by id, not by name";
}

}  // namespace
}  // namespace dz::login_manager
