#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lib/ipc/socket.h"
#include "tests/ipc/ipc_fixture.h"
#include "tests/ipc/stranger_server_linux.h"
#include "tests/support/subprocess.h"

namespace dz::ipc::testing {
namespace {

const std::string kCheck = R"({"action":"check_master_key","data":{}})";
const Json kNotReady = Json::parse(R"({"success":true,"data":{"ready":false}})");

class SocketTest : public IpcServerTest {};

TEST_F(SocketTest, BytesAfterTheLastDelimiterAreAFinalFrame) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string partial = kCheck + std::string(kAgreedDelimiter) + kCheck;  // the second has no end
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::string one = R"({"success":true,"data":{"ready":false}})" + std::string(kAgreedDelimiter);
  EXPECT_EQ(got, one + one);
}

TEST_F(SocketTest, SocketIsPrivateAndALiveOneIsNotTakenOver) {
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No staging folder is left behind.
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  auto second = Server::New(socket_path, routes, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("address already in use"), std::string::npos);
  RawClient c(socket_path);  // the first server still owns it
  c.SendFrame(kCheck);
  EXPECT_EQ(c.Next(), kNotReady);
}

TEST_F(SocketTest, StaleSocketFileIsReplaced) {
  StopServer();
  // A dead agent's socket: bound, then its process went away.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(socket_path));
  StartServer();
  RawClient c(socket_path);
  c.SendFrame(kCheck);
  EXPECT_EQ(c.Next(), kNotReady);
}

TEST_F(SocketTest, PeerThatIsNeitherRootNorTheServiceUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Open the socket up so that only the credential check stands in the way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
  std::string client =
      std::string(std::getenv("DZ_TEST_BINARY_DIR")) + "/tools/signin_client/signin-client";
  LogCapture log;
  dz::testing::Subprocess nobody(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", client, "--socket",
       socket_path, "check-master-key"},
      {}, dir.Sub("nobody.out"));
  EXPECT_EQ(nobody.Wait(std::chrono::seconds(20)), 1);
  EXPECT_NE(dz::testing::ReadText(dir.Sub("nobody.out")).find("error"), std::string::npos);
  EXPECT_NE(log.Text().find("refused peer (uid 65534"), std::string::npos);

  dz::testing::Subprocess root({client, "--socket", socket_path, "check-master-key"}, {},
                               dir.Sub("root.out"));
  EXPECT_EQ(root.Wait(std::chrono::seconds(20)), 0);
  EXPECT_NE(dz::testing::ReadText(dir.Sub("root.out")).find("ready: false"), std::string::npos);
}

// The dial trusts a socket only in a folder no one but root can change:
// anyone else could put a server of their own in its place.
TEST_F(SocketTest, DialTrustsOnlyASocketInAFolderOfRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  std::filesystem::path link = dir.path().string() + "-link";
  std::filesystem::create_directory_symlink(dir.path(), link);
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    std::string path;
    bool trusted;
  };
  const Case cases[] = {
      {"root's, 0700", 0, 0700, socket_path, true},
      {"root's, 0755", 0, 0755, socket_path, true},
      {"group may write", 0, 0770, socket_path, false},
      {"others may write", 0, 0757, socket_path, false},
      {"sticky and open to all, as /tmp", 0, 01777, socket_path, false},
      {"another user's", 65534, 0700, socket_path, false},
      {"reached through a link", 0, 0700, (link / "dz.sock").string(), false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(dir.path().c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.mode), 0);
    auto conn = Dial(c.path);
    EXPECT_EQ(conn.has_value(), c.trusted) << c.what;
    if (!conn) {
      EXPECT_TRUE(Is(conn.error(), ErrUntrustedServer())) << conn.error().message();
    }
  }
  ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  std::filesystem::remove(link);
}

// In a folder of root's, the server's own credentials decide: one run by
// another user is refused before a byte is sent to it.
TEST_F(SocketTest, DialRefusesAServerThatDoesNotRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  StrangerServer stranger(dir, "pw");
  stranger.HandFolderToRoot();
  auto conn = Dial(stranger.socket());
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(Is(conn.error(), ErrUntrustedServer())) << conn.error().message();
  EXPECT_NE(conn.error().message().find("uid 65534"), std::string::npos) << conn.error().message();
  auto client = signin::Client::Connect(stranger.socket());
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(Is(client.error(), ErrUntrustedServer()));
  stranger.Settle();
  EXPECT_EQ(stranger.Count("connection"), 3u);
  EXPECT_EQ(stranger.Count("auth"), 0u);
}

// A client that leaves while its request is handled: its answer cannot be
// written, nor can the "write response failed" refusal sent in its place;
// both failures are logged and the server goes on serving other clients.
TEST_F(SocketTest, AnswerToAClientThatLeftIsAFailedWriteAndOthersAreServed) {
  LogCapture log;
  {
    RawClient leaving(socket_path);
    leaving.SendFrame(R"({"action":"set_connected","data":{"connected":true}})");
    // The handler waits for the connected flag, which only this test sets.
    ASSERT_TRUE(dz::testing::Eventually([&] { return log.Count("setconnected!!!! true") == 1; }));
  }
  flags.Set(true, {utils::kFlagConnected});
  const std::string answer_failed =
      "msg=\"Send response failed (write unix socket: broken pipe)\" func=handleRequest";
  const std::string refusal_failed =
      "msg=\"Send response failed (write unix socket: broken pipe)\" func=responseError";
  EXPECT_TRUE(dz::testing::Eventually([&] { return log.Count(refusal_failed) == 1; }))
      << log.Text();
  EXPECT_EQ(log.Count(answer_failed), 1u);

  RawClient next(socket_path);
  next.SendFrame(kCheck);
  EXPECT_EQ(next.Next(), kNotReady);
  EXPECT_EQ(log.Count("Send response failed ("), 2u);
}

TEST_F(SocketTest, CloseEndsConnectionsThatClientsKeepOpen) {
  RawClient idle(socket_path);
  idle.SendFrame(kCheck);
  EXPECT_EQ(idle.Next(), kNotReady);
  StopServer();  // returns although the client never disconnects
  EXPECT_TRUE(idle.Next().is_null());
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

}  // namespace
}  // namespace dz::ipc::testing
