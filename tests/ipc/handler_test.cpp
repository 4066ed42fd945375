/*
 * Exercises the IPC request handlers, first by calling them directly and then through a real
 * client and server on a socket. The direct tests stand in for the server: they pass JSON to
 * Handle and compare the Response, and for the key handler they give each response back to
 * AfterHandle, since that pair keeps the count that decides how long the key is held. What a
 * handler needs from outside is injected as a callback, and local variables record the calls. The
 * master key and the error report are process-wide state, so the tests that change them reset
 * them. In the socket tests the handlers run beside the test thread, so late effects are polled
 * for.
 */
#include <limits>

#include "lib/crypto/keys.h"
#include "lib/logger/error_report.h"
#include "tests/ipc/ipc_fixture.h"

namespace dz::ipc::testing {
namespace {

using handler::GetRandomKeyHandler;

// Stands in for the key store: each call builds a new protector around the same 32 bytes. The
// counter goes up before anything can fail, so it counts attempts, and a failed Set is passed on
// as the loader's error.
Result<std::unique_ptr<crypto::Protector>> FreshKey(int& loads) {
  ++loads;
  auto p = std::make_unique<crypto::Protector>();
  std::string key(32, '\x11');
  if (auto st = p->Set(key); !st) return Fail(st.error());
  return p;
}

// The key is shared by reference count: two Handle calls bring it to 2 with a single load, the
// first AfterHandle leaves 1 and the key stays, the second reaches 0 and the key is destroyed.
TEST(GetRandomKeyHandlerTest, OverlappingRequestsLoadOnceAndTheLastAfterHandleDestroys) {
  int loads = 0;
  GetRandomKeyHandler h([&] { return FreshKey(loads); });
  Json data = {{"username", "alice"}};
  Response first = h.Handle(data);
  Response second = h.Handle({{"username", "not-a-user"}});
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(first.success);
  EXPECT_EQ(first.data, second.data);  // the same key for every user name
  h.AfterHandle(first);
  EXPECT_TRUE(h.holdsKey());
  h.AfterHandle(second);
  EXPECT_FALSE(h.holdsKey());
  EXPECT_EQ(h.refCnt(), 0u);
  Response third = h.Handle(data);
  EXPECT_EQ(loads, 2);  // loaded again
  h.AfterHandle(third);
  EXPECT_FALSE(h.holdsKey());
}

// A refused request must still leave the count at 0 after its AfterHandle. If it were off by one,
// the good pair that follows would not end at zero and the last check on the key would fail.
TEST(GetRandomKeyHandlerTest, UnparsableRequestKeepsTheCountBalanced) {
  int loads = 0;
  GetRandomKeyHandler h([&] { return FreshKey(loads); });
  // The user name is a number where text is expected, which gives code 2 and not the code 1 of a
  // key that cannot be loaded.
  Response bad = h.Handle({{"username", 42}});
  EXPECT_EQ(ToJsonText(ToJson(bad)),
            R"({"success":false,"data":{"code":2,"reason":"request error"}})");
  h.AfterHandle(bad);
  EXPECT_EQ(h.refCnt(), 0u);
  Response good = h.Handle({{"username", "alice"}});
  EXPECT_TRUE(h.holdsKey());
  h.AfterHandle(good);
  EXPECT_FALSE(h.holdsKey());
}

// A failed load must not be remembered: the second request calls the loader again and succeeds, so
// the loader has run twice in all.
TEST(GetRandomKeyHandlerTest, UnreadableKeyIsDbAccessErrorAndRetriedNextTime) {
  int calls = 0;
  GetRandomKeyHandler h([&]() -> Result<std::unique_ptr<crypto::Protector>> {
    if (++calls == 1) return Fail(Error("failed to find key"));
    // Only satisfies the parameter of FreshKey; the attempts that matter here are counted in
    // calls.
    int loads = 0;
    return FreshKey(loads);
  });
  Response failed = h.Handle({{"username", "a"}});
  EXPECT_EQ(ToJsonText(ToJson(failed)),
            R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  // The failed response goes through AfterHandle as well, so that the retry starts from a balanced
  // count.
  h.AfterHandle(failed);
  Response ok = h.Handle({{"username", "a"}});
  EXPECT_TRUE(ok.success);
  h.AfterHandle(ok);
  EXPECT_EQ(calls, 2);
}

TEST(GetRandomKeyHandlerTest, AfterHandleWipesTheKeyTextOfTheResponse) {
  int loads = 0;
  GetRandomKeyHandler h([&] { return FreshKey(loads); });
  Response r = h.Handle({{"username", "a"}});
  // A copy, taken first because AfterHandle changes the response itself; its length is needed for
  // the comparison.
  std::string before = r.data["key"].get<std::string>();
  h.AfterHandle(r);
  // The text is overwritten in place and keeps its length: the expected value is as many NUL
  // characters as the key text had.
  EXPECT_EQ(r.data["key"].get<std::string>(), std::string(before.size(), '\0'));
}

TEST(CheckMasterKeyHandlerTest, FollowsTheProcessMasterKey) {
  // The predicate is asked again on each Handle, so one handler answers false and later true with
  // no notice of the change.
  handler::CheckMasterKeyHandler h([] { return !crypto::masterKeyProtector().IsEmpty(); });
  EXPECT_EQ(h.Handle(nullptr).data, OrderedJson({{"ready", false}}));
  std::string key(32, '\x22');
  ASSERT_TRUE(crypto::masterKeyProtector().Set(key).has_value());
  EXPECT_EQ(h.Handle(nullptr).data, OrderedJson({{"ready", true}}));
  // The protector outlives this test. Left filled, it would break the first expectation above when
  // the test is repeated in the same process.
  crypto::DestroyProtector(crypto::masterKeyProtector());
}

// log_time counts milliseconds from the Unix epoch and may be negative: -1 is 23:59:59.999 UTC on
// 31 December 1969, not a marker for a missing time.
TEST(AddActivityHandlerTest, LogTimeMinusOneIsTheLastMillisecondOf1969) {
  std::vector<db::ActivityCtx> got;
  handler::AddActivityHandler h([&](const db::ActivityCtx& a) -> Status {
    got.push_back(a);
    return Ok();
  });
  Response r = h.Handle({{"level", 1},
                         {"log_time", -1},
                         {"actor", "alice"},
                         {"event", "user_login_succeeded"},
                         {"display_args", {"alice", "pc-1"}}});
  EXPECT_EQ(ToJsonText(ToJson(r)), R"({"success":true,"data":{}})");
  ASSERT_EQ(got.size(), 1u);
  // The request carries no ID, so the record reaches the callback with 0.
  EXPECT_EQ(got[0].ID, 0u);
  EXPECT_EQ(got[0].Level, 1);
  EXPECT_EQ(got[0].LogTime.time, WallTime(std::chrono::milliseconds(-1)));
  EXPECT_EQ(got[0].Event, "user_login_succeeded");
  EXPECT_EQ(got[0].DisplayArgs, (std::vector<std::string>{"alice", "pc-1"}));

  // Numbers in display_args are refused before the callback runs, so got keeps its one entry.
  // Unlike the other handlers' refusals, this answer has no code or reason.
  Response bad = h.Handle({{"display_args", {1, 2}}});
  EXPECT_EQ(ToJsonText(ToJson(bad)), R"({"success":false,"data":{}})");
  EXPECT_EQ(got.size(), 1u);
}

// A log_time the clock cannot hold (nanoseconds in 64 bits) was converted
// with a signed overflow; it is refused as malformed data now, and the
// extremes that are accepted keep their exact time.
TEST(AddActivityHandlerTest, LogTimeBeyondTheClockIsRefused) {
  // The largest 64-bit count of nanoseconds holds 9'223'372'036'854 whole milliseconds; less one
  // day of 86'400'000 that is 9'223'285'636'854. The bound is inclusive on both sides, so the
  // cases one millisecond beyond it are refused.
  constexpr int64_t kLimit = 9'223'285'636'854;  // 2262-04-10, a day short of the clock's end
  const struct {
    int64_t log_time;
    bool accepted;
  } cases[] = {
      {std::numeric_limits<int64_t>::min(), false},
      {std::numeric_limits<int64_t>::max(), false},
      {-kLimit - 1, false},
      {kLimit + 1, false},
      {-kLimit, true},
      {kLimit, true},
      {1'700'000'000'000, true},
  };
  for (const auto& c : cases) {
    // New for every case, so the size below is 1 or 0 for this case alone.
    std::vector<db::ActivityCtx> got;
    handler::AddActivityHandler h([&](const db::ActivityCtx& a) -> Status {
      got.push_back(a);
      return Ok();
    });
    Response r = h.Handle({{"level", 0},
                           {"log_time", c.log_time},
                           {"actor", "alice"},
                           {"event", "user_login_failed"},
                           {"display_args", {"alice", "pc-1"}}});
    EXPECT_EQ(r.success, c.accepted) << c.log_time;
    // Has to be an ASSERT: got[0] is read next and must exist. The zero for refused cases proves
    // that the callback was not reached.
    ASSERT_EQ(got.size(), c.accepted ? 1u : 0u) << c.log_time;
    if (c.accepted) {
      EXPECT_EQ(got[0].LogTime.time, WallTime(std::chrono::milliseconds(c.log_time)));
    }
  }
}

// The supervisor's side of "set_connected": it connects unless suppressed and
// drops the connection when asked to close it.
class FakeSupervisor {
 public:
  // The watcher is kept by reference and used by the thread until it is joined, so it must outlive
  // this object. flags_ is bound before the body starts the thread.
  explicit FakeSupervisor(utils::FlagWatcher& flags) : flags_(flags) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Connects only while both flags are down: a raised mock flag holds the connection back,
        // and an existing connection is left alone.
        if (!flags_.Get(utils::kFlagDisconnectedMock) && !flags_.Get(utils::kFlagConnected)) {
          flags_.Set(true, {utils::kFlagConnected});
        }
        // Waits for the mock flag to become the opposite of what it is now. The 100 ms limit
        // matters too: without it the loop would miss a stop request or a connection closed while
        // the mock flag stays the same.
        flags_.Wait(utils::kFlagDisconnectedMock, !flags_.Get(utils::kFlagDisconnectedMock),
                    nullptr, std::chrono::milliseconds(100));
      }
    });
  }
  // Keeps the connection down only if the mock flag is already raised; otherwise the thread's next
  // round sets the connected flag again.
  void CloseConnection() { flags_.Set(false, {utils::kFlagConnected}); }

 private:
  utils::FlagWatcher& flags_;
  // Its destructor requests a stop and joins, which ends the loop after the current wait.
  std::jthread thread_;
};

TEST(SetConnectedHandlerTest, FalseThenTrueAgainstASupervisor) {
  // Declared before the supervisor and the handler, so it is destroyed after both, once the thread
  // that uses it has been joined.
  utils::FlagWatcher flags;
  FakeSupervisor supervisor(flags);
  handler::SetConnectedHandler h(
      flags, [&] { supervisor.CloseConnection(); }, [] { return std::chrono::seconds(30); },
      Context::Background());
  Response off = h.Handle({{"connected", false}});
  EXPECT_TRUE(off.success);
  EXPECT_TRUE(flags.Get(utils::kFlagDisconnectedMock));
  EXPECT_FALSE(flags.Get(utils::kFlagConnected));
  Response on = h.Handle({{"connected", true}});
  EXPECT_TRUE(on.success);
  EXPECT_FALSE(flags.Get(utils::kFlagDisconnectedMock));
  EXPECT_TRUE(flags.Get(utils::kFlagConnected));
}

TEST(SetConnectedHandlerTest, AWaitThatCannotEndIsBoundedAndAnswersCode1) {
  utils::FlagWatcher flags;
  // With no supervisor and no close callback, nothing here changes the flags after this, so the
  // request can end only at the 300 ms limit.
  flags.Set(true, {utils::kFlagDisconnectedMock});  // nobody will connect
  handler::SetConnectedHandler h(
      flags, nullptr, [] { return std::chrono::milliseconds(300); }, Context::Background());
  Response r = h.Handle({{"connected", false}});
  EXPECT_EQ(ToJsonText(ToJson(r)),
            R"({"success":false,"data":{"code":1,"reason":"set connected timeout"}})");
  // Text is not a boolean: the malformed request gets code 2, not the code 1 of a wait that ran
  // out.
  Response bad = h.Handle({{"connected", "yes"}});
  EXPECT_EQ(ToJsonText(ToJson(bad)),
            R"({"success":false,"data":{"code":2,"reason":"request error"}})");
}

// The two state questions of the sign-in component, answered from the
// flags and the error report: a table of request, state and answer.
TEST(StateHandlersTest, CheckWebsocketConnectedAndCheckLogin) {
  utils::FlagWatcher flags;
  handler::CheckWebsocketConnectedHandler connected(flags);
  handler::CheckLoginHandler login;
  struct Case {
    // Points at one of the two handlers above and does not own it.
    IHandler* handler;
    bool connected;
    Json data;
    std::string answer;
    bool marks_report;
  };
  // For the sign-in check only the numeric process_id 4242 is accepted; the text "4242", -1 and
  // null data all give code 2. Every sign-in row marks the report, the accepted one included.
  const Case cases[] = {
      {&connected, false, nullptr, R"({"success":true,"data":{"ready":false}})", false},
      {&connected, true, nullptr, R"({"success":true,"data":{"ready":true}})", false},
      {&connected, true, {{"ignored", 1}}, R"({"success":true,"data":{"ready":true}})", false},
      // A failed local sign-in asks for the log tails to be uploaded; so does
      // a malformed request, through the error line it logs.
      {&login, false, {{"process_id", 4242}}, R"({"success":true,"data":{}})", true},
      {&login,
       false,
       {{"process_id", "4242"}},
       R"({"success":false,"data":{"code":2,"reason":"request error"}})",
       true},
      {&login,
       false,
       {{"process_id", -1}},
       R"({"success":false,"data":{"code":2,"reason":"request error"}})",
       true},
      {&login, false, nullptr, R"({"success":false,"data":{"code":2,"reason":"request error"}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    flags.Set(c.connected, {utils::kFlagConnected});
    // Clears what earlier rows or tests left pending, so that a due report below can come only
    // from this one Handle call.
    logger::ErrorReports().SetLastErrorSent(Clock::now());  // nothing pending
    EXPECT_EQ(ToJsonText(ToJson(c.handler->Handle(c.data))), c.answer);
    EXPECT_EQ(logger::ErrorReports().ReportDueAt().has_value(), c.marks_report);
  }
  logger::ErrorReports().SetLastErrorSent(Clock::now());
}

class ActionsOverSocketTest : public IpcServerTest {};

// A second "auth" on an authenticated connection runs inside the first
// encryption; a failed one leaves the first key in force, a good one adds
// its own stage.
TEST_F(ActionsOverSocketTest, ASecondAuthOnOneConnectionKeepsOrStacksTheEncryption) {
  broker.Set("alice", MakeUser("alice", "pw"));
  broker.Set("bob", MakeUser("bob", "pw2"));
  auto client = NewClient();
  ASSERT_TRUE(client->Auth("alice", "pw").value().success);

  auto wrong = client->Auth("bob", "not pw2");
  // Having an answer at all matters here: the refusal must still be readable by the client under
  // the first key. The refusal itself is checked on the next line.
  ASSERT_TRUE(wrong.has_value()) << wrong.error().message();
  EXPECT_FALSE(wrong->success);
  auto key = client->GetRandomKey("alice");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(key->success) << "still authenticated by the first key";

  ASSERT_TRUE(client->Auth("bob", "pw2").value().success);
  // Answered only if client and server both added the second stage; if one side had not, the
  // frames could no longer be opened.
  auto again = client->GetRandomKey("bob");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->success);
  EXPECT_TRUE(client->CheckMasterKey().value().success);
}

TEST_F(ActionsOverSocketTest, ActionsWorkBeforeAndAfterAuthAndTheKeyIsDestroyedAfterWriting) {
  broker.Set("alice", MakeUser("alice", "pw"));
  auto client = NewClient();
  auto plain = client->CheckMasterKey();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->data, Json({{"ready", false}}));
  ASSERT_TRUE(client->Auth("alice", "pw").value().success);
  master_present = true;
  auto sealed = client->CheckMasterKey();
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->data, Json({{"ready", true}}));
  auto activity = client->AddActivity({0, -1, "alice", "user_login_succeeded", {"alice", "pc"}});
  ASSERT_TRUE(activity.has_value());
  EXPECT_TRUE(activity->success);
  // The second request must find the first key already destroyed. Were it still held, the second
  // request would share it and the load count would stay at 1.
  for (int i = 0; i < 2; ++i) {
    auto key = client->GetRandomKey("alice");
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(key->success);
  }
  EXPECT_EQ(key_loads.load(), 2);  // destroyed after each response, loaded again
  // The cast is unchecked and relies on the route table holding this handler type under that name.
  // The table keeps ownership.
  auto* h = static_cast<GetRandomKeyHandler*>(routes["get_random_key"].Handler.get());
  // AfterHandle runs once the answer is written, so possibly after we read it.
  EXPECT_TRUE(dz::testing::Eventually([&] { return !h->holdsKey(); }));
  // The server side fills activities from another thread, so the list is read under the fixture's
  // mutex.
  std::lock_guard guard(mu);
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].Actor, "alice");
}

TEST_F(ActionsOverSocketTest, ForgedOrTruncatedEncryptedFramesEndTheConnectionUnhandled) {
  broker.Set("alice", MakeUser("alice", "pw"));
  // Two lengths of junk, 27 and 80 bytes, must both end in the same authentication failure. Each
  // gets its own client, because the connection does not survive it.
  for (std::string bad : {std::string(27, 'x'), std::string(80, 'x')}) {
    auto client = NewClient();
    ASSERT_TRUE(client->Auth("alice", "pw").value().success);
    // Made anew in each round, so the line logged for the first frame cannot satisfy the search
    // for the second.
    LogCapture log;
    // Bypass the encryption stage: raw bytes straight onto the socket.
    ASSERT_TRUE(client->connection().Write(bad + std::string(kAgreedDelimiter)).has_value());
    EXPECT_FALSE(client->CheckMasterKey().has_value());  // closed, no answer
    EXPECT_TRUE(dz::testing::Eventually([&] {
      return log.Text().find("channel closed unexpectedly (message authentication failed)") !=
             std::string::npos;
    }));
  }
  EXPECT_EQ(key_loads.load(), 0);
  auto other = NewClient();  // the server goes on serving
  EXPECT_TRUE(other->CheckMasterKey().value().success);
}

}  // namespace
}  // namespace dz::ipc::testing
