// The platform side of the sign-in socket: a listening endpoint that admits
// only trusted peers, and the client's dial.
//
// Linux: a Unix stream socket. The file is created with mode 0600 from the
// start (bound under a private folder, then renamed into place), a stale file
// left by a dead agent is replaced, and a live one makes Listen fail. Every
// accepted peer must run as root or as this process's own user
// (SO_PEERCRED); others are closed at once and logged.
//
// Thread safety: Accept runs on one thread; Shutdown may be called from any
// thread and makes a pending Accept fail.

#ifndef DZ_IPC_SOCKET_H_
#define DZ_IPC_SOCKET_H_

#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/ipc/frame.h"

namespace dz::ipc {

inline constexpr char kDefaultSocketPath[] = "/run/dedeza-zivodez.sock";
inline constexpr char kSocketPathEnv[] = "DZ_SOCKET_PATH";

// $DZ_SOCKET_PATH when set and not empty, else kDefaultSocketPath.
std::string SocketPath();

class Listener {
 public:
  virtual ~Listener() = default;
  // The next trusted client; peers that are not trusted are closed and
  // logged without returning. While the process is out of descriptors or
  // memory it waits and tries again (queued clients stay queued). Fails
  // after Shutdown.
  virtual Result<std::unique_ptr<Connection>> Accept() = 0;
  // Makes a pending and every later Accept fail and removes the socket file.
  virtual Status Shutdown() = 0;
};

Result<std::unique_ptr<Listener>> Listen(const std::string& path);

// Connects to the server at `path`.
Result<std::unique_ptr<Connection>> Dial(const std::string& path);

}  // namespace dz::ipc

#endif  // DZ_IPC_SOCKET_H_
