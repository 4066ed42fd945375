// The Windows sign-in channel (the named pipe "\\.\pipe\dedeza-zivodez" with
// its DACL, remote-client rejection and token checks) is not built yet:
// listening and dialling fail naming that gap.

#include <cstdlib>

#include "lib/base/not_built_windows.h"
#include "lib/ipc/socket.h"

namespace dz::ipc {
namespace {

constexpr std::string_view kGap = "the sign-in named pipe";

}  // namespace

std::string SocketPath() {
  const char* env = std::getenv(kSocketPathEnv);
  if (env != nullptr && *env != '\0') return env;
  return kDefaultSocketPath;
}

Result<std::unique_ptr<Listener>> Listen(const std::string&) {
  return Fail(NotBuiltForWindows(kGap));
}

Result<std::unique_ptr<Connection>> Dial(const std::string&) {
  return Fail(NotBuiltForWindows(kGap));
}

}  // namespace dz::ipc
