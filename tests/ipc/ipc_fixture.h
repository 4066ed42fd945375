// A real sign-in socket server on a scratch endpoint (a socket in a scratch
// folder, a pipe of a unique name on Windows), with the real handshake and
// actions, a fake login broker at its interface and the test's own flag set,
// plus raw-connection helpers.

#ifndef DZ_TESTS_IPC_IPC_FIXTURE_H_
#define DZ_TESTS_IPC_IPC_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/ipc/handler/handler.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/server.h"
#include "lib/logger/logger.h"
#include "lib/srp/password.h"
#include "tests/ipc/scratch_accounts.h"
#include "tests/ipc/test_endpoint.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tools/signin_client/client.h"

namespace dz::ipc::testing {

inline const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("login request timeout");
  return e;
}
inline const Error& ErrForbidden() {
  static const Error e = Error::Sentinel("user forbidden");
  return e;
}

// Cheap Argon2 parameters keep the tests quick; the scheme is the same.
inline constexpr char kTestHashMeta[] = "m=64,t=1,p=1";

inline user_context::UserCtx MakeUser(const std::string& name, const std::string& password,
                                      std::string status = "Active") {
  auto v = srp::MakePasswordVerifier(srp::kHashTypeArgon2id, kTestHashMeta, password);
  EXPECT_TRUE(v.has_value());
  user_context::UserCtx u;
  u.UserID = "id-" + name;
  u.Username = name;
  u.HashType = std::string(srp::kHashTypeArgon2id);
  u.HashMeta = kTestHashMeta;
  u.SrpSalt = v->salt_hex;
  u.SrpVerifier = v->verifier_hex;
  u.UserStatus = std::move(status);
  return u;
}

// Answers from a table; a name missing from it times out.
class FakeBroker : public LoginBroker {
 public:
  Result<user_context::UserCtx> Request(std::string_view username, Duration) override {
    std::lock_guard guard(mu_);
    asked.push_back(std::string(username));
    auto it = answers.find(std::string(username));
    if (it == answers.end()) return Fail(ErrTimeout());
    return it->second;
  }
  void Set(const std::string& name, Result<user_context::UserCtx> answer) {
    std::lock_guard guard(mu_);
    answers.insert_or_assign(name, std::move(answer));
  }
  std::vector<std::string> Asked() {
    std::lock_guard guard(mu_);
    return asked;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Result<user_context::UserCtx>> answers;
  std::vector<std::string> asked;
};

// Points every logger at one file and reads what a step added to it.
class LogCapture {
 public:
  LogCapture() : start_(ReadAll().size()) {}
  std::string Text() const { return ReadAll().substr(start_); }
  // How often `text` is in what was logged since the capture began.
  size_t Count(std::string_view text) const {
    const std::string logged = Text();
    size_t n = 0;
    for (size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  static const std::string& Path() {
    static dz::testing::TempDir* dir = new dz::testing::TempDir();  // lives until exit
    static const std::string path = [] {
      std::string p = dir->Sub("service.log");
      dz::testing::WriteText(dir->Sub("component.debug"), "lib_ipc=5\n");
      logger::ResetLogPathAndLogLevel(p, dir->Sub("component.debug"));
      return p;
    }();
    return path;
  }
  static std::string ReadAll() {
    std::string text = dz::testing::ReadText(Path());
    return text == "<missing>" ? std::string() : text;
  }
  size_t start_;
};

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)LogCapture();  // route the loggers to a file before anything logs
    socket_path = TestEndpoint(dir);
    handler::HandlerDeps deps{flags};
    deps.load_random_key = [this]() -> Result<std::unique_ptr<crypto::Protector>> {
      ++key_loads;
      auto p = std::make_unique<crypto::Protector>();
      std::string key(32, '\x5a');
      if (auto st = p->Set(key); !st) return Fail(st.error());
      return p;
    };
    deps.master_key_present = [this] { return master_present.load(); };
    deps.close_cloud_connection = [this] { ++cloud_closes; };
    deps.set_connected_bound = [] { return std::chrono::seconds(30); };
    deps.add_to_cache = [this](const db::ActivityCtx& a) -> Status {
      std::lock_guard guard(mu);
      activities.push_back(a);
      return Ok();
    };
    routes = handler::NewRouter(deps);
    handshake = std::make_unique<Handshake>(HandshakeDeps{
        broker, BrokerErrors{ErrTimeout(), ErrForbidden()}, flags, [] { return int64_t{5}; },
        [this](std::string_view name) -> Result<user_context::UserCtx> {
          std::lock_guard guard(mu);
          auto it = local_users.find(std::string(name));
          if (it == local_users.end()) return Fail(Error("user not found"));
          return it->second;
        },
        SignInNames()});
    StartServer();
  }

  void StartServer(size_t max_clients = kMaxClients) {
    auto made = Server::New(
        socket_path, routes,
        [this](const Json& data, IChannel& ch) { return handshake->srpHandshake(data, ch); },
        max_clients);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    server = std::move(*made);
    accept_thread = std::thread([this] {
      while (server->Handle()) {
      }
    });
  }

  void TearDown() override { StopServer(); }

  void StopServer() {
    if (server) (void)server->Close();
    if (accept_thread.joinable()) accept_thread.join();
    server.reset();
  }

  void AddLocalUser(const user_context::UserCtx& user) {
    std::lock_guard guard(mu);
    local_users[user.Username] = user;
  }

  // The sign-in name check on a scratch machine (see scratch_accounts.h).
  ipc::SignInNameCheck SignInNames() {
    return [this](std::string_view name) { return machine.CheckSignInName(name); };
  }

  std::unique_ptr<signin::Client> NewClient() {
    auto c = signin::Client::Connect(socket_path);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  dz::testing::TempDir dir;
  ScratchAccounts machine;
  std::string socket_path;
  utils::FlagWatcher flags;
  FakeBroker broker;
  std::atomic<int> key_loads{0};
  std::atomic<bool> master_present{false};
  std::atomic<int> cloud_closes{0};
  std::mutex mu;
  std::vector<db::ActivityCtx> activities;
  std::map<std::string, user_context::UserCtx> local_users;
  Router routes;
  std::unique_ptr<Handshake> handshake;
  std::unique_ptr<Server> server;
  std::thread accept_thread;
};

// The sign-in component's side of the framing, written out here rather than
// taken from the server's constants, so that a change of either on the
// server's side shows: every frame ends with this delimiter, and a frame
// with its delimiter fits in 65,536 bytes.
inline constexpr std::string_view kAgreedDelimiter = "^^2552*1814^^";
inline constexpr size_t kLongestFrame = 65536 - kAgreedDelimiter.size();

// A raw connection: bytes in, frames out.
struct RawClient {
  explicit RawClient(const std::string& path) {
    auto c = Dial(path);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    conn = std::move(*c);
    framing = std::make_unique<StringIpc>(*conn, kAgreedDelimiter);
  }
  void Send(std::string_view bytes) {
    auto sent = conn->Write(bytes);
    ASSERT_TRUE(sent.has_value()) << sent.error().message();
  }
  void SendFrame(std::string_view frame) {
    Send(std::string(frame) + std::string(kAgreedDelimiter));
  }
  // Sends `frame` and reads an answer: false when the server closed the
  // connection before it answered (the write fails on a pipe the server
  // already closed, or end of stream is read).
  bool Answered(std::string_view frame) {
    if (!conn->Write(std::string(frame) + std::string(kAgreedDelimiter))) return false;
    return !Next().is_null();
  }
  // The next frame parsed as JSON; null at end of stream.
  Json Next() {
    auto f = framing->Read();
    if (!f || !*f) return nullptr;
    auto j = ParseJson(**f);
    return j ? *j : Json("<unparsable>");
  }
  std::unique_ptr<Connection> conn;
  std::unique_ptr<StringIpc> framing;
};

}  // namespace dz::ipc::testing

#endif  // DZ_TESTS_IPC_IPC_FIXTURE_H_
