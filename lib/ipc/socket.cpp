/*
 * Chooses the endpoint's path, environment before platform default, and holds the one sentinel
 * that refused dials wrap.
 */
#include "lib/ipc/socket.h"

#include <cstdlib>

namespace dz::ipc {

std::string SocketPath() {
  const char* env = std::getenv(kSocketPathEnv);
  if (env != nullptr && *env != '\0') return env;
  return DefaultSocketPath();
}

const Error& ErrUntrustedServer() {
  static const Error e = Error::Sentinel("untrusted sign-in server");
  return e;
}

}  // namespace dz::ipc
