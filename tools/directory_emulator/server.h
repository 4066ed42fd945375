// The emulator's network side: the TLS listener that serves the WebSocket
// endpoint "/ws/v1/websocket" and published files ("/files/<name>"), and
// the plain-HTTP admin listener on loopback. All decisions are the
// Directory's; this is transport only.
//
// Thread safety: Run() on one thread; Stop() from any thread.

#ifndef DZ_TOOLS_DIRECTORY_EMULATOR_SERVER_H_
#define DZ_TOOLS_DIRECTORY_EMULATOR_SERVER_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "tools/directory_emulator/directory.h"

namespace dz::emulator {

struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
};

struct ServerOptions {
  Endpoint listen;
  Endpoint admin;
  std::filesystem::path server_cert;  // PEM chain
  std::filesystem::path server_key;   // PEM
};

class Server {
 public:
  virtual ~Server() = default;
  // The bound ports (the chosen ones when 0 was asked for).
  virtual uint16_t listen_port() const = 0;
  virtual uint16_t admin_port() const = 0;
  // Serves until Stop() or SIGTERM/SIGINT.
  virtual void Run() = 0;
  virtual void Stop() = 0;
};

// Binds both listeners; `directory` must outlive the server.
Result<std::unique_ptr<Server>> StartServer(const ServerOptions& options, Directory& directory);

}  // namespace dz::emulator

#endif  // DZ_TOOLS_DIRECTORY_EMULATOR_SERVER_H_
