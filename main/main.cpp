// The agent's process entry.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/logger/components.h"
#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/utils/service_context.h"

namespace {
DZ_PACKAGE_LOGGER(Log, "")

constexpr char kUsage[] =
    "usage: dedeza-zivodez\n"
    "The device agent takes no options: the service manager starts it as root.\n"
    "It reads the data folder $PROGRAMDATA/Brevane/DizaVezereraDered (/var/lib when unset).\n";
}  // namespace

int main(int argc, char** argv) {
  using namespace dz;
  // A curious operator's "--help" must not start a second agent.
  if (argc > 1) {
    std::string_view arg = argv[1];
    const bool help = argc == 2 && (arg == "-h" || arg == "--help");
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  auto service =
      service::Service::New(service::kServiceName, service::kDisplayName, service::kDescription);
  if (!service) {
    LOG_FATAL(Log(), "{}", service.error());
    return 1;
  }
  // The program lives for the whole process: run() and its threads may still
  // be going when Stop has given up waiting for them.
  auto* program = new service::Program(service::DefaultSteps(), utils::DeviceStatus(),
                                       utils::ServiceContext(), [] { utils::CancelService(); });
  if (auto st = service->Run(*program); !st) LOG_ERROR(Log(), "{}", st.error());
  // Threads that did not stop in time are abandoned, as the service manager
  // would: leave without running destructors under their feet.
  // (std::_Exit rather than quick_exit, which mingw's library lacks; no
  // at_quick_exit handlers are registered.)
  std::fflush(nullptr);
  std::_Exit(0);
}
