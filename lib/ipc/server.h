// The sign-in socket server: accepts clients, reads their frames, runs the
// session handshake on "auth" and dispatches every other action through the
// route table.
//
//   ipc::Router routes = ...;                       // filled before serving
//   auto server = ipc::Server::New(ipc::SocketPath(), routes, handshake);
//   while ((*server)->Handle()) {}                  // accept loop
//   (*server)->Close();                             // from the stop path
//
// Each client runs on a thread of its own; its requests are handled strictly
// one after another. At most kMaxClients connections are open at once; a
// client beyond that is closed right after it is accepted. Close shuts down
// every open connection, so a stop is not held up by a client that keeps its
// connection open, then waits for the connection threads to end.
//
// Thread safety: Handle runs on one thread; Close may be called from any
// thread, any number of times. The Router and its handlers are shared by all
// connections; handlers protect their own state.

#ifndef DZ_IPC_SERVER_H_
#define DZ_IPC_SERVER_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/ipc/frame.h"
#include "lib/ipc/records.h"
#include "lib/ipc/socket.h"

namespace dz::ipc {

inline constexpr size_t kMaxClients = 255;

// An action handler. AfterHandle runs once the response has been written (or
// its writing has failed), so it may release (and wipe) what the response
// holds.
class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual void AfterHandle(Response& response) { (void)response; }
  virtual Response Handle(const Json& data) = 0;
};

struct Config {
  bool NeedAuthenticated = false;
  std::shared_ptr<IHandler> Handler;
};
using Router = std::map<std::string, Config, std::less<>>;

// The session handshake: runs over `channel` with the "auth" request's data
// and returns the 32-byte session key, having answered every step itself.
using Authenticator = std::function<Result<std::string>(const Json& data, IChannel& channel)>;

class Server {
 public:
  // Opens the listener at `path`. `routes` must outlive the server.
  static Result<std::unique_ptr<Server>> New(const std::string& path, const Router& routes,
                                             Authenticator auth, size_t max_clients = kMaxClients);
  ~Server();  // Close()

  // Accepts one client and starts its connection thread (a client whose
  // thread cannot be started is closed and logged); the accept error
  // otherwise (always after Close).
  Status Handle();
  // Stops accepting, shuts down open connections and waits for their
  // threads. Later calls do nothing.
  Status Close();

  // Open connections (tests, status).
  size_t clients();

 private:
  Server(std::unique_ptr<Listener> listener, const Router& routes, Authenticator auth,
         size_t max_clients);

  struct Conn;
  void serve(std::shared_ptr<Conn> conn);
  void handleRequest(Conn& conn, std::string_view frame);
  void authenticate(Conn& conn, const Json& data);

  std::unique_ptr<Listener> listener_;
  const Router& routeMap_;
  Authenticator auth_;
  const size_t max_clients_;

  std::mutex lock_;  // serialises Close
  std::mutex conns_mu_;
  bool stopped_ = false;  // guarded by conns_mu_
  std::set<std::shared_ptr<Conn>> conns_;
  WaitGroup wg_;  // the accept in progress and every connection thread
};

// Writes `Response {false, ErrorResult {code, reason}}` as one frame; failures
// are logged.
void responseError(IChannel& channel, int code, std::string_view reason);
// Writes any record as one frame; failures are logged.
void responseClient(const OrderedJson& record, IChannel& channel);

}  // namespace dz::ipc

#endif  // DZ_IPC_SERVER_H_
