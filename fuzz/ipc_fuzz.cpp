// The sign-in socket: framing, request dispatch, the handshake steps and the
// encrypted frames of an authenticated connection, through the real server on
// a scratch socket with the real route table.
//
// Input: one mode byte, then frames separated by the socket's delimiter.
//   mode bit 0 clear: the real SRP handshake answers "auth"; frames go out as
//     they are (the handshake steps, malformed frames, unknown actions).
//   mode bit 0 set: an authenticator that accepts at once with a fixed
//     session key; the target authenticates first and then seals every frame
//     with that key (a frame starting with 0xFF goes out raw instead, minus
//     that byte), so the fuzzer reaches the authenticated dispatch.
// Each input is one client connection; the target waits for the server to
// end it, so a server that hangs on some input fails the run.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/ipc/frame.h"
#include "lib/ipc/handler/handler.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/server.h"
#include "lib/utils/flags.h"

namespace {

using namespace dz;

const std::string kSessionKey(ipc::kSessionKeySize, 'k');

const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("login request timeout");
  return e;
}
const Error& ErrForbidden() {
  static const Error e = Error::Sentinel("user forbidden");
  return e;
}

// Without a cloud session every lookup times out at once.
class NoSessionBroker : public ipc::LoginBroker {
 public:
  Result<user_context::UserCtx> Request(std::string_view, Duration) override {
    return Fail(ErrTimeout());
  }
};

struct Endpoint {
  std::string path;
  std::unique_ptr<ipc::Server> server;
};

Endpoint Serve(const std::string& name, const ipc::Router& routes, ipc::Authenticator auth) {
  Endpoint e{fuzz::ScratchFolder() + "/" + name, nullptr};
  auto server = ipc::Server::New(e.path, routes, std::move(auth));
  if (!server) std::abort();
  e.server = std::move(*server);
  std::thread([s = e.server.get()] {
    while (s->Handle()) {
    }
  }).detach();
  return e;
}

struct Agent {
  Agent() : deps(flags) {
    deps.master_key_present = [] { return false; };
    deps.close_cloud_connection = [] {};
    deps.set_connected_bound = [] { return Duration(0); };
    deps.add_to_cache = [](const db::ActivityCtx&) { return Status(Ok()); };
    routes = ipc::handler::NewRouter(deps);
    handshake = std::make_unique<ipc::Handshake>(ipc::HandshakeDeps{
        broker, ipc::BrokerErrors{ErrTimeout(), ErrForbidden()}, flags, [] { return 0; }});
    real = Serve("srp.sock", routes, [this](const Json& data, ipc::IChannel& channel) {
      return handshake->srpHandshake(data, channel);
    });
    fixed = Serve("key.sock", routes,
                  [](const Json&, ipc::IChannel&) -> Result<std::string> { return kSessionKey; });
  }
  utils::FlagWatcher flags;
  ipc::handler::HandlerDeps deps;
  ipc::Router routes;
  NoSessionBroker broker;
  std::unique_ptr<ipc::Handshake> handshake;
  Endpoint real;
  Endpoint fixed;
};

std::vector<std::string_view> SplitFrames(std::string_view rest) {
  std::vector<std::string_view> frames;
  for (;;) {
    size_t at = rest.find(ipc::kDelimiter);
    if (at == std::string_view::npos) break;
    frames.push_back(rest.substr(0, at));
    rest.remove_prefix(at + ipc::kDelimiter.size());
  }
  if (!rest.empty()) frames.push_back(rest);
  return frames;
}

std::string Wire(bool sealed, std::string_view frame) {
  std::string out;
  if (!sealed) {
    out = std::string(frame);
  } else if (!frame.empty() && static_cast<uint8_t>(frame[0]) == 0xFF) {
    out = std::string(frame.substr(1));
  } else {
    static auto stage = ipc::EncryptedChannel::New(kSessionKey);
    if (!stage) std::abort();
    auto ciphertext = (*stage)->Write(frame);
    if (!ciphertext) std::abort();
    out = std::move(*ciphertext);
  }
  return out + std::string(ipc::kDelimiter);
}

// Sends `bytes`, ends the sending side and reads until the server closes.
void Converse(const std::string& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  timeval bound{30, 0};  // far beyond any answer: reaching it means a hang
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may end the connection early
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) break;
      std::abort();  // no end of stream within the bound: the server hangs
    }
  }
  ::close(fd);
}

// Threads of this process, as the kernel counts them.
size_t TaskCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The server answers, closes and only then lets its connection thread end,
// which frees the thread's OpenSSL state from a thread-exit destructor. A leak
// check that ran in that window would report the state as lost, so each input
// ends only once the connection thread is gone.
void WaitForConnectionThreads(size_t idle_tasks) {
  for (int waited_ms = 0; TaskCount() > idle_tasks; ++waited_ms) {
    if (waited_ms > 30'000) std::abort();  // a connection thread that never ends
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent* agent = new Agent;  // lives for the whole run
  static const size_t idle_tasks = TaskCount();
  if (size == 0) return 0;
  const bool sealed = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes;
  if (sealed) bytes = std::string(R"({"action":"auth","data":{}})") + std::string(ipc::kDelimiter);
  for (std::string_view frame : SplitFrames(rest)) bytes += Wire(sealed, frame);
  Converse(sealed ? agent->fixed.path : agent->real.path, bytes);
  WaitForConnectionThreads(idle_tasks);
  return 0;
}
