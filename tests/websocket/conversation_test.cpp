/*
 * Drives Conversation's reading, handling and sending loops over an in-memory FakeConnection. The
 * fixture sets a route, arms the connection and starts Run on a thread, so a session is already
 * going when a test body begins. Tests push incoming messages and watch the payloads the handler
 * got, the text written to the connection, and the log. These come from other threads, so a test
 * waits on a channel or polls the log before it asserts. The masking of log text is tested
 * separately as a plain function call.
 */
#include "lib/websocket/conversation.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/protocol/channels.h"
#include "tests/crypto/log_capture.h"
#include "tests/websocket/fake_connection.h"

namespace dz::websocket {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Records every payload it is given.
class RecordingHandler : public MessageHandlerInterface {
 public:
  // Called on a conversation thread. The payload is copied into a string because the view need not
  // outlive the call, and the channel hands it over to the test thread.
  void Handle(std::string_view payload) override { seen.Send(std::string(payload)); }
  Channel<std::string> seen{16};
};

// Polls the log for `needle` (the log is a file; nothing else signals it).
bool WaitForLog(const crypto::LogCapture& log, std::string_view needle) {
  // 1000 rounds of 20 ms give a missing line at least 20 seconds, in step with the limit the tests
  // use when they wait for a handler.
  for (int i = 0; i < 1000; ++i) {
    if (log.Text().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ConversationTest : public ::testing::Test {
 protected:
  // The route map and the connection are set before Run starts, as the loops use both. The log
  // member already exists when this body runs, so the first lines of the loops are captured too.
  ConversationTest() {
    conversation.SetRouteMap({{"notifyDevice", handler}});
    conversation.Arm(connection);
    runner = std::jthread([this] { conversation.Run(); });
  }
  ~ConversationTest() override {
    // Closing comes first because Run stays in its loops while the connection is healthy. Joining
    // without it would hang after a test that leaves its session open.
    connection->Close();
    runner.join();
  }

  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  // How long BufferResponse may wait for room in the queue. 300 ms is short enough to let it run
  // out in a test, and also serves as the bound for calls that must not wait.
  Conversation conversation{std::chrono::milliseconds(300)};
  crypto::LogCapture log;
  std::jthread runner;
};

TEST_F(ConversationTest, RoutesPayloadAsSentAndSkipsUnknownChannels) {
  connection->Push(MessageType::kText, R"({"channel":"mystery","data":{}})");
  // The capital C is deliberate: the key is matched without regard to case. The spaces inside data
  // are there for the comparison below.
  connection->Push(MessageType::kText,
                   R"({"Channel":"notifyDevice","data": {"action" : "approve"}})");
  auto payload = handler->seen.Receive(nullptr, std::chrono::seconds(20));
  ASSERT_TRUE(payload);
  // The handler receives the text of data as it was sent. Parsing and writing it out again would
  // have dropped the spaces around the colon.
  EXPECT_EQ(*payload, R"({"action" : "approve"})");
  EXPECT_THAT(log.Text(), HasSubstr("Unknown message 'mystery'"));
  // This line is logged after the handler returns, and the payload reaches the test while the
  // handler is still running, so the log has to be polled.
  EXPECT_TRUE(WaitForLog(log, "Handle message 'notifyDevice' done"));
}

TEST_F(ConversationTest, MissingDataReachesHandlerEmpty) {
  connection->Push(MessageType::kText, R"({"channel":"notifyDevice"})");
  auto payload = handler->seen.Receive(nullptr, std::chrono::seconds(20));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, "");
}

TEST_F(ConversationTest, BinaryMessageEndsSession) {
  connection->Push(MessageType::kBinary, "x");
  // Waits for the three loops to finish before asking for the end reason. By then each of them has
  // had its chance to replace the reason, so the check really shows that the first one stays.
  ASSERT_TRUE(WaitForLog(log, "readConn thread done"));
  EXPECT_THAT(log.Text(), HasSubstr("Fail to get text message"));
  ASSERT_TRUE(WaitForLog(log, "send response thread done"));
  ASSERT_TRUE(WaitForLog(log, "handle message thread done"));
  // The loops that only followed the reader do not replace its reason.
  EXPECT_EQ(conversation.EndReason(), "Fail to get text message");
}

TEST_F(ConversationTest, NonJsonEndsSessionEvenWithASilentPeer) {
  connection->Push(MessageType::kText, "not json");
  ASSERT_TRUE(WaitForLog(log, "handle message thread done"));
  EXPECT_THAT(log.Text(), HasSubstr("Fail to load message json: "));
  // Nothing more arrives, yet the blocked read ends: the session is over.
  ASSERT_TRUE(WaitForLog(log, "readConn thread done"));
  // Nobody in the test closed the connection. The conversation did so itself, and that is what
  // released the reader waiting on the empty inbox.
  EXPECT_TRUE(connection->closed());
  EXPECT_THAT(conversation.EndReason(), HasSubstr("Fail to load message json: "));
}

TEST_F(ConversationTest, QueuedEnvelopeIsWrittenCompact) {
  ASSERT_TRUE(
      conversation.BufferResponse(protocol::kChannelDeviceStatus, protocol::GetDeviceStatus{}));
  auto written = connection->NextWritten();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, R"({"channel":"deviceStatus","data":{}})");
  // Polled because the message can be read from the connection before the send loop has logged it.
  // The log shows the channel and the data, not the whole envelope.
  ASSERT_TRUE(WaitForLog(log, ">>> [deviceStatus] {}"));
}

TEST_F(ConversationTest, SecondQueueTimesOutWhileSendIsBlocked) {
  connection->BlockWrites();
  // With writes blocked, "a" is held inside WriteMessage and the queue has room for one more. So
  // "b" normally takes that place and "c" waits out the 300 ms; if "b" already timed out, "c" is
  // skipped and the same error is checked.
  ASSERT_TRUE(conversation.BufferResponse("a", OrderedJson::object()));  // taken by the send loop
  // The loop may not have taken the first one yet; fill until the buffer is full.
  Status st = conversation.BufferResponse("b", OrderedJson::object());
  if (st) st = conversation.BufferResponse("c", OrderedJson::object());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrWebsocketTimeout));
  EXPECT_EQ(st.error().message(), "websocket timeout");
  connection->Unblock();
}

TEST_F(ConversationTest, QueueAfterEndReturnsAtOnceAndSendsNothing) {
  connection->Close();
  ASSERT_TRUE(WaitForLog(log, "send response thread done"));
  auto start = Clock::now();
  // After the session has ended, a response is accepted and dropped, not reported as an error. Two
  // calls are made because with nobody draining the queue a second one would otherwise have to
  // wait for room.
  EXPECT_TRUE(conversation.BufferResponse("a", OrderedJson::object()));
  EXPECT_TRUE(conversation.BufferResponse("b", OrderedJson::object()));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));  // never waited the limit
  // Nothing is expected here, so the wait is kept to 50 ms instead of the default 20 seconds.
  EXPECT_FALSE(connection->NextWritten(std::chrono::milliseconds(50)));
}

TEST(ConversationUnarmedTest, QueueAndCloseAreHarmlessBeforeFirstArm) {
  // Neither armed nor running: there is no connection to close and no loop to take the queue, yet
  // the calls return success.
  Conversation conversation;
  EXPECT_TRUE(conversation.BufferResponse("a", OrderedJson::object()));
  conversation.CloseConnection();
  EXPECT_TRUE(conversation.SendResponse());
}

// Nesting far deeper than any stack could recurse: the envelope, the log
// form and the routing walk it without recursion (nlohmann's parser and its
// destructor keep their own stacks), so the session goes on.
TEST_F(ConversationTest, DeepNestingNeitherOverflowsNorEndsTheSession) {
  // 200,000 opening and as many closing brackets make 400,000 bytes of valid JSON, with one level
  // of nesting for each pair.
  constexpr size_t kDepth = 200'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  // The list holds further lists instead of user objects, so the log form is reduced to the bare
  // tag, just as for {"users":5} in the masking test.
  EXPECT_EQ(Conversation::filterOutSensitive("user", R"({"users":)" + deep + "}"), "[user] ");
  // The deep value takes both routes, once to an unknown channel and once to the handler. The
  // small message after them shows that the session is still alive.
  connection->Push(MessageType::kText, R"({"channel":"mystery","data":)" + deep + "}");
  connection->Push(MessageType::kText, R"({"channel":"notifyDevice","data":)" + deep + "}");
  connection->Push(MessageType::kText, R"({"channel":"notifyDevice","data":{"after":1}})");
  auto payload = handler->seen.Receive(nullptr, std::chrono::seconds(60));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, deep);
  payload = handler->seen.Receive(nullptr, std::chrono::seconds(60));
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, R"({"after":1})");
  EXPECT_THAT(log.Text(), HasSubstr("Unknown message 'mystery'"));
}

TEST(FilterOutSensitiveTest, MasksUserSecretsAndHidesMetaKey) {
  std::string user_payload =
      R"({"users":[{"id":"1","username":"ann","hashType":"argon2id","hashMeta":"m=1","srpVerifier":"abcd","srpSalt":"0102","totpKey":"JBSW"}],"idType":"ID"})";
  std::string form = Conversation::filterOutSensitive("user", user_payload);
  EXPECT_THAT(form, HasSubstr("[user] "));
  EXPECT_THAT(
      form,
      HasSubstr(
          R"("hashType":"******","hashMeta":"******","srpVerifier":"******","srpSalt":"******")"));
  EXPECT_THAT(form, HasSubstr(R"("totpKey":"******")"));
  // Looks for the original values anywhere in the text, so a secret that leaked under another key
  // would be caught as well as one that was left unmasked.
  for (const char* secret : {"argon2id", "m=1", "abcd", "0102", "JBSW"}) {
    EXPECT_THAT(form, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(Conversation::filterOutSensitive("user", R"({"users":5})"), "[user] ");
  // For this channel the whole body is left out, not just masked, so not even the field name
  // shows. The "error" case below is the contrast: its body is logged unchanged.
  EXPECT_EQ(Conversation::filterOutSensitive("deviceMetaKey", R"({"key":"SECRET"})"),
            "[deviceMetaKey] ");
  EXPECT_EQ(Conversation::filterOutSensitive("error", R"({"code":3})"), R"([error] {"code":3})");
}

}  // namespace
}  // namespace dz::websocket

namespace dz::websocket {
namespace {

TEST_F(ConversationTest, DoneCallbackTellsWrittenFromDropped) {
  // The callback holds this local by reference, and the local is gone before the fixture's
  // destructor runs. The test therefore closes the connection and collects the outcomes itself.
  Channel<bool> outcomes{8};
  auto record = [&](bool written) { outcomes.Send(written); };
  ASSERT_TRUE(conversation.BufferResponse("a", OrderedJson::object(), record));
  EXPECT_EQ(outcomes.Receive(nullptr, std::chrono::seconds(20)), std::optional<bool>(true));

  connection->BlockWrites();
  ASSERT_TRUE(conversation.BufferResponse("b", OrderedJson::object(), record));  // being written
  Status st = conversation.BufferResponse("c", OrderedJson::object(), record);   // queued
  connection->Close();  // the session ends with "c" (and maybe "b") unsent
  int dropped = 0;
  while (auto outcome = outcomes.Receive(nullptr, std::chrono::seconds(5))) dropped += !*outcome;
  // Close wakes the write of "b", which then finds the connection closed and fails, so "b" counts
  // as dropped. If "c" got into the queue it is dropped as well, which makes 2; if it was refused
  // with a timeout, at least the 1 for "b" remains.
  EXPECT_GE(dropped, st ? 2 : 1);
  // Success here means that the call was accepted, not that anything was sent. The callback is
  // where the caller learns of the drop, and it must still run for a session that is already over.
  EXPECT_TRUE(conversation.BufferResponse("d", OrderedJson::object(), record));
  EXPECT_EQ(outcomes.Receive(nullptr, std::chrono::seconds(20)), std::optional<bool>(false));
}

}  // namespace
}  // namespace dz::websocket
