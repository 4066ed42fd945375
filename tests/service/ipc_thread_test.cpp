#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "lib/ipc/server.h"
#include "lib/service/ipc_thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::LogCapture;

struct NoHandler : ipc::IHandler {
  ipc::Response Handle(const Json&) override { return ipc::Response::Refusal(1, "no"); }
};

TEST(IpcThreadTest, ServesUntilCancelledThenEndsHeldConnections) {
  dz::testing::TempDir dir;
  std::string path = dir.Sub("s.sock");
  ipc::Router routes{{"ping", {false, std::make_shared<NoHandler>()}}};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  LogCapture log;
  std::thread thread([&, ctx = ctx] { startIpcThread(ctx, path, routes, nullptr); });
  std::unique_ptr<ipc::Connection> held;
  ASSERT_TRUE(Eventually([&] {
    auto c = ipc::Dial(path);
    if (c) held = std::move(*c);
    return held != nullptr;
  }));
  cancel();
  thread.join();  // the held connection does not keep the thread
  EXPECT_TRUE(log.Has("[ipcThread] start"));
  EXPECT_TRUE(log.Has("[ipcThread] stopped"));
  char buf[8];
  EXPECT_EQ(held->Read(std::span<char>(buf, sizeof(buf))).value_or(1), 0u);
}

// What may stand on the socket's path while the agent (re)starts, and how it
// goes away: the thread says once that it cannot serve, keeps trying with a
// growing pause, and serves as soon as the path is free.
struct Squatter {
  const char* name;
  const char* failure;                          // in "create ipc server failed: ..."
  std::function<int(const std::string&)> take;  // returns a descriptor to close, or -1
  bool remove_file_on_leave;
};

int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 1), 0);
  return fd;
}

TEST(IpcThreadTest, ASquattedSocketIsServedOnceTheSquatterLeaves) {
  const Squatter squatters[] = {
      // A process listening on the path, which then exits and leaves its
      // socket file behind.
      {"a live listener", "listen unix", Listen, false},
      // Any file in the socket's place, which its owner then removes.
      {"a file that is no socket", "listen unix",
       [](const std::string& path) {
         dz::testing::WriteText(path, "mine");
         return -1;
       },
       true},
  };
  for (const Squatter& squatter : squatters) {
    SCOPED_TRACE(squatter.name);
    dz::testing::TempDir dir;
    std::string path = dir.Sub("s.sock");
    ipc::Router routes{{"ping", {false, std::make_shared<NoHandler>()}}};
    const int held = squatter.take(path);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    LogCapture log;
    std::thread thread([&, ctx = ctx] { startIpcThread(ctx, path, routes, nullptr); });
    ASSERT_TRUE(Eventually([&] { return log.Has("create ipc server failed: "); }));
    EXPECT_TRUE(log.Has(std::string("create ipc server failed: ") + squatter.failure))
        << log.Text();
    // Two more attempts (after 1 s and 2 s) fail too, and are not logged.
    std::this_thread::sleep_for(3500ms);

    if (held >= 0) ::close(held);
    if (squatter.remove_file_on_leave) std::filesystem::remove(path);
    std::unique_ptr<ipc::Connection> served;
    ASSERT_TRUE(Eventually(
        [&] {
          auto c = ipc::Dial(path);
          if (c) served = std::move(*c);
          return served != nullptr;
        },
        30s))
        << log.Text();
    EXPECT_TRUE(Eventually([&] { return log.Has("create ipc server succeeded after "); }))
        << log.Text();
    auto count = [&](std::string_view text) {
      size_t n = 0;
      const std::string all = log.Text();
      for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("create ipc server failed: "), 1u) << log.Text();
    EXPECT_EQ(count("create ipc server succeeded after "), 1u) << log.Text();
    EXPECT_FALSE(log.Has("create ipc server succeeded after 1 failed attempts")) << log.Text();
    served.reset();
    cancel();
    thread.join();
    EXPECT_TRUE(log.Has("[ipcThread] stopped"));
  }
}

// The stop is not held up by the pause between attempts.
TEST(IpcThreadTest, StoppingWhileTheSocketIsSquattedEndsTheThread) {
  dz::testing::TempDir dir;
  std::string path = dir.Sub("s.sock");
  ipc::Router routes;
  auto owner = ipc::Server::New(path, routes, nullptr);
  ASSERT_TRUE(owner.has_value());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  LogCapture log;
  std::thread thread([&, ctx = ctx] { startIpcThread(ctx, path, routes, nullptr); });
  EXPECT_TRUE(Eventually([&] { return log.Has("create ipc server failed: listen unix"); }));
  EXPECT_FALSE(log.Has("[ipcThread] stopped"));
  cancel();
  thread.join();
  EXPECT_TRUE(log.Has("[ipcThread] stopped"));
  EXPECT_FALSE(log.Has("create ipc server succeeded after ")) << log.Text();
}

}  // namespace
}  // namespace dz::service
