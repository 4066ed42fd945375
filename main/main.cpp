// The agent's process entry.
#include <cstdio>
#include <cstdlib>

#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/utils/service_context.h"

namespace {
DZ_COMPONENT_LOGGER(Log, "")
}  // namespace

int main() {
  using namespace dz;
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
