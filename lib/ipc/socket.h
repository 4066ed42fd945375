// The platform side of the sign-in socket: a listening endpoint that admits
// only trusted peers, and the client's dial.
//
// Linux: a Unix stream socket. The file is created with mode 0600 from the
// start (bound under a private folder, then renamed into place), a stale file
// left by a dead agent is replaced, and a live one makes Listen fail. Every
// accepted peer must run as root or as this process's own user
// (SO_PEERCRED); others are closed at once and logged.
//
// The dial trusts only the real agent: the socket's folder must be a real
// folder (not a link) owned by root and writable by no one else, and the
// connected server must run as root (its SO_PEERCRED, read from the
// connection itself, so a file swapped after the folder check still meets
// the credential check). Nothing is sent before both checks pass.
//
// Windows: the named pipe "\\.\pipe\dedeza-zivodez". The first instance is
// created with FILE_FLAG_FIRST_PIPE_INSTANCE (after a probe that the name is
// free), so nobody else can own the name while the agent runs; instances are
// duplex, byte mode, overlapped, with 512-byte buffers, PIPE_REJECT_REMOTE_
// CLIENTS and an access list of SYSTEM and Administrators alone. Every
// accepted client's process must run as SYSTEM or with the Administrators
// group enabled in its token; others are closed at once and logged. The dial
// waits while every instance is busy, then checks the server's process the
// same way (SYSTEM, or an elevated member of Administrators) before it
// sends anything, and refuses the server to impersonate it.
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

inline constexpr char kSocketPathEnv[] = "DZ_SOCKET_PATH";

// The platform's own endpoint: "/run/dedeza-zivodez.sock" on Linux,
// "\\.\pipe\dedeza-zivodez" on Windows.
std::string DefaultSocketPath();

// $DZ_SOCKET_PATH when set and not empty, else DefaultSocketPath(). For the
// agent and the command-line tools only: code that runs for another user
// (the PAM module) must not take a path from its environment.
std::string SocketPath();

// The dial refused the server: it does not run as root (as SYSTEM or an
// elevated administrator on Windows), or its socket lies in a folder that
// someone other than root could change.
const Error& ErrUntrustedServer();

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

// Connects to the server at `path` once it is proved to be root's (see
// above); ErrUntrustedServer otherwise.
Result<std::unique_ptr<Connection>> Dial(const std::string& path);

}  // namespace dz::ipc

#endif  // DZ_IPC_SOCKET_H_
