// directory-emulator: the directory peer for tests and the demo.
//
//   directory-emulator --state DIR --listen 127.0.0.1:PORT --admin 127.0.0.1:PORT
//
// Runs in the foreground until SIGTERM or SIGINT. Port 0 picks a free port;
// the one line printed on standard output once both ports listen names the
// ports actually bound. See docs/directory-emulator.md.

#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/decimal.h"
#include "tools/directory_emulator/certs.h"
#include "tools/directory_emulator/directory.h"
#include "tools/directory_emulator/server.h"

namespace {

constexpr char kUsage[] =
    "usage: directory-emulator --state DIR --listen 127.0.0.1:PORT --admin 127.0.0.1:PORT\n"
    "       directory-emulator -h | --help\n";

bool ParseEndpoint(std::string_view text, dz::emulator::Endpoint& out) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto port = dz::ParseDecimal(text.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return false;
  out.host = std::string(text.substr(0, colon));
  out.port = static_cast<uint16_t>(*port);
  return true;
}

// A thousand devices need more descriptors than the usual soft limit of
// 1,024: take what the hard limit allows.
void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "directory-emulator: cannot raise the open-file limit\n");
  }
}

int Fatal(const std::string& what) {
  std::fprintf(stderr, "directory-emulator: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state;
  dz::emulator::ServerOptions options;
  bool have_listen = false, have_admin = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--state") {
      state = argv[i + 1];
    } else if (flag == "--listen") {
      have_listen = ParseEndpoint(argv[i + 1], options.listen);
    } else if (flag == "--admin") {
      have_admin = ParseEndpoint(argv[i + 1], options.admin);
    } else {
      have_listen = false;
      break;
    }
  }
  if (argc % 2 == 0 || state.empty() || !have_listen || !have_admin) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  RaiseOpenFileLimit();
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  if (ec) return Fatal("create " + state + ": " + ec.message());
  auto certs = dz::emulator::EnsureCertificates(state);
  if (!certs) return Fatal("certificates: " + certs.error().message());
  auto directory = dz::emulator::Directory::Open(state);
  if (!directory) return Fatal("state: " + directory.error().message());
  options.server_cert = certs->server_cert;
  options.server_key = certs->server_key;
  auto server = dz::emulator::StartServer(options, **directory);
  if (!server) return Fatal("listen: " + server.error().message());

  std::printf("directory-emulator ready: listen %s:%u admin %s:%u ca %s\n",
              options.listen.host.c_str(), (*server)->listen_port(), options.admin.host.c_str(),
              (*server)->admin_port(), certs->ca_cert.c_str());
  std::fflush(stdout);
  (*server)->Run();
  server->reset();
  return 0;
}
