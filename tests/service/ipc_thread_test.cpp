#include <gtest/gtest.h>

#include <thread>

#include "lib/ipc/server.h"
#include "lib/service/ipc_thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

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

TEST(IpcThreadTest, ASocketOwnedByALiveServerIsLoggedAndTheThreadWaitsForTheStop) {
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
}

}  // namespace
}  // namespace dz::service
