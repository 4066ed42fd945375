// The sign-in thread: serves the sign-in socket until the service stops.
//
// startIpcThread builds nothing itself: it serves `routes` with `auth` at
// `socket_path`, recreating the server when accepting fails, and at stop
// closes the current server (which ends its open connections) and waits for
// its serving task. When the server cannot be created (another process
// holds the socket or pipe name), it tries again after 1 s, then 2, 4, ...
// up to 60 s between attempts, until it owns the name or the service stops;
// the failure is logged once ("create ipc server failed: ...") and the
// recovery once.
//
// Thread safety: runs on its own thread; everything it shares with its
// serving task is guarded by one mutex.

#ifndef DZ_SERVICE_IPC_THREAD_H_
#define DZ_SERVICE_IPC_THREAD_H_

#include <string>

#include "lib/base/context.h"
#include "lib/ipc/server.h"

namespace dz::service {

void startIpcThread(const Context& ctx, const std::string& socket_path, const ipc::Router& routes,
                    ipc::Authenticator auth);

// The agent's sign-in thread, wired to the process-wide collaborators.
void RunIpcThread(const Context& ctx);

}  // namespace dz::service

#endif  // DZ_SERVICE_IPC_THREAD_H_
