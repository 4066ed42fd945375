#include "lib/service/ipc_thread.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/service/service_log.h"

namespace dz::service {

void startIpcThread(const Context& ctx, const std::string& socket_path, const ipc::Router& routes,
                    ipc::Authenticator auth) {
  LOG_INFO(Log(), "[ipcThread] start");
  LOG_INFO(Log(), "create ipc server");
  std::mutex mu;
  ipc::Server* current = nullptr;  // guarded by mu

  std::thread serving([&] {
    std::vector<std::unique_ptr<ipc::Server>> created;
    while (!ctx.Done()) {
      {
        std::lock_guard guard(mu);
        // No server is created once the stop path has closed the current one.
        if (ctx.Done()) break;
        auto made = ipc::Server::New(socket_path, routes, auth);
        if (!made) {
          current = nullptr;
          LOG_ERROR(Log(), "create ipc server failed: {}", made.error());
          break;
        }
        current = made->get();
        created.push_back(std::move(*made));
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
