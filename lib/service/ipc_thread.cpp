#include "lib/service/ipc_thread.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/service/service_log.h"

namespace dz::service {
namespace {

// The waits between attempts to create the server: doubling from the first
// to the last, which then repeats.
constexpr Duration kFirstRetry = std::chrono::seconds(1);
constexpr Duration kLastRetry = std::chrono::seconds(60);

}  // namespace

void startIpcThread(const Context& ctx, const std::string& socket_path, const ipc::Router& routes,
                    ipc::Authenticator auth) {
  LOG_INFO(Log(), "[ipcThread] start");
  LOG_INFO(Log(), "create ipc server");
  std::mutex mu;
  ipc::Server* current = nullptr;  // guarded by mu

  std::thread serving([&] {
    std::vector<std::unique_ptr<ipc::Server>> created;
    // Another process may hold the name for a while (a squatter during an
    // upgrade's restart, or the old instance's last connections): try again
    // until the name is ours, saying so once when it fails and once when it
    // is served again.
    Duration retry = kFirstRetry;
    int failures = 0;
    while (!ctx.Done()) {
      Result<std::unique_ptr<ipc::Server>> made = Fail(Error("not created"));
      {
        std::lock_guard guard(mu);
        // No server is created once the stop path has closed the current one.
        if (ctx.Done()) break;
        made = ipc::Server::New(socket_path, routes, auth);
        current = made ? made->get() : nullptr;
        if (made) created.push_back(std::move(*made));
      }
      if (!made) {
        if (failures++ == 0) LOG_ERROR(Log(), "create ipc server failed: {}", made.error());
        if (ctx.WaitFor(retry)) break;
        retry = std::min(retry * 2, kLastRetry);
        continue;
      }
      if (failures > 0) {
        LOG_INFO(Log(), "create ipc server succeeded after {} failed attempts", failures);
        failures = 0;
        retry = kFirstRetry;
      }
      while (created.back()->Handle()) {
      }
    }
    // Newest first; closing a stopped server does nothing.
    for (auto it = created.rbegin(); it != created.rend(); ++it) (void)(*it)->Close();
    std::lock_guard guard(mu);
    current = nullptr;
    created.clear();
  });

  ctx.Wait();
  {
    std::lock_guard guard(mu);
    if (current != nullptr) (void)current->Close();
  }
  serving.join();
  LOG_INFO(Log(), "[ipcThread] stopped");
}

}  // namespace dz::service
