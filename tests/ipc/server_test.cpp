/*
 * Drives a live server with raw clients to pin down its framing, its refusal codes and its client
 * limit. Each test sends bytes over the fixture's socket and compares the parsed answer, or checks
 * that the connection ends unanswered. Several then send another request, to show that one
 * client's trouble leaves the others served.
 */
#include "lib/ipc/socket.h"
#include "tests/ipc/ipc_fixture.h"
#include "tests/support/subprocess.h"

namespace dz::ipc::testing {
namespace {

const std::string kCheck = R"({"action":"check_master_key","data":{}})";
const Json kNotReady = Json::parse(R"({"success":true,"data":{"ready":false}})");

class ServerTest : public IpcServerTest {};

TEST_F(ServerTest, FrameSplitOverManyWritesIsOneRequest) {
  RawClient c(socket_path);
  std::string bytes = kCheck + std::string(kAgreedDelimiter);
  // One write per byte also splits the delimiter, so the server must join partial reads before it
  // looks for the frame's end.
  for (char ch : bytes) c.Send(std::string(1, ch));
  EXPECT_EQ(c.Next(), kNotReady);
}

TEST_F(ServerTest, TwoFramesInOneWriteGetTwoAnswersInOrder) {
  RawClient c(socket_path);
  c.Send(kCheck + std::string(kAgreedDelimiter) + R"({"action":"check_websocket_connected"})" +
         std::string(kAgreedDelimiter));
  EXPECT_EQ(c.Next(), kNotReady);
  EXPECT_EQ(c.Next(), Json::parse(R"({"success":true,"data":{"ready":false}})"));
}

TEST_F(ServerTest, FrameOfExactlyTheLimitIsServedOneByteMoreEndsTheConnection) {
  const size_t limit = kLongestFrame;
  RawClient fits(socket_path);
  // Trailing spaces are legal JSON whitespace, so padding changes the length and not the request.
  // kCheck is 39 bytes, so limit - 39 spaces make a frame of exactly limit bytes.
  fits.SendFrame(kCheck + std::string(limit - kCheck.size(), ' '));
  EXPECT_EQ(fits.Next(), kNotReady);

  LogCapture log;
  RawClient over(socket_path);
  EXPECT_FALSE(over.Answered(kCheck + std::string(limit + 1 - kCheck.size(), ' ')));
  // The client can see the close before the server's log line is there, so the test polls for it.
  EXPECT_TRUE(dz::testing::Eventually([&] {
    return log.Text().find("channel closed unexpectedly (frame too long)") != std::string::npos;
  }));

  // Others are still served, on old and new connections.
  fits.SendFrame(kCheck);
  EXPECT_EQ(fits.Next(), kNotReady);
  RawClient fresh(socket_path);
  fresh.SendFrame(kCheck);
  EXPECT_EQ(fresh.Next(), kNotReady);
}

TEST_F(ServerTest, RefusalsCarryTheirCodes) {
  struct Case {
    std::string frame;
    std::string answer;
  };
  const Case cases[] = {
      {"", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {"{not json", R"({"success":false,"data":{"code":2,"reason":"invalid request"}})"},
      {R"({"action":"reboot","data":{}})",
       R"({"success":false,"data":{"code":2,"reason":"unknown action"}})"},
      {R"({"action":"get_random_key","data":{"username":"alice"}})",
       R"({"success":false,"data":{"code":4,"reason":"action requires"}})"},
      {R"({"ACTION":"check_login","Data":{"process_id":7}})", R"({"success":true,"data":{}})"},
  };
  // One connection carries all the cases, so a refusal must leave it open for the next frame. The
  // last case shows that the keys match in any letter case, here ACTION and Data.
  RawClient c(socket_path);
  for (const auto& tc : cases) {
    c.SendFrame(tc.frame);
    EXPECT_EQ(c.Next(), Json::parse(tc.answer)) << tc.frame;
  }
  EXPECT_EQ(key_loads.load(), 0);  // the handler behind code 4 never ran
}

TEST_F(ServerTest, ClientsBeyondTheLimitAreClosedOthersKeepWorking) {
  // The fixture's server is restarted with room for three, so a fourth client is enough to pass
  // the limit.
  StopServer();
  StartServer(/*max_clients=*/3);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(socket_path));
    held.back()->SendFrame(kCheck);
    EXPECT_EQ(held.back()->Next(), kNotReady);
  }
  RawClient extra(socket_path);
  EXPECT_FALSE(extra.Answered(kCheck));
  held[0]->SendFrame(kCheck);
  EXPECT_EQ(held[0]->Next(), kNotReady);
  held.pop_back();  // a slot frees up
  // The server notices the departure in its own time; dialling before the count drops from 3 to 2
  // could get the new client refused.
  EXPECT_TRUE(dz::testing::Eventually([&] { return server->clients() == 2; }));
  RawClient later(socket_path);
  later.SendFrame(kCheck);
  EXPECT_EQ(later.Next(), kNotReady);
}

}  // namespace
}  // namespace dz::ipc::testing
