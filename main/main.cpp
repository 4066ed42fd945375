// The agent's process entry.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "lib/logger/components.h"
#include "lib/logger/logger.h"
#include "lib/service/service.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/instance_lock.h"
#include "lib/utils/service_context.h"

namespace {
DZ_PACKAGE_LOGGER(Log, "")

constexpr char kUsage[] =
    "usage: dedeza-zivodez\n"
    "The device agent takes no options: the service manager starts it as root.\n"
    "It reads the data folder $PROGRAMDATA/Brevane/DizaVezereraDered (/var/lib when unset).\n";

// The exit status of an agent refused because another holds the data folder;
// the systemd unit does not restart on it (RestartPreventExitStatus=3).
constexpr int kExitAnotherAgent = 3;

// Claims the data folder for this process before anything is written there:
// two agents on one folder would take turns being closed by the directory and
// both write the same files. The claim is kept until the process ends. A
// folder that does not exist yet holds nothing to protect (the start-up
// sequence then stays idle). Returns the exit status when the agent must not
// run.
std::optional<int> ClaimDataFolder() {
  using namespace dz;
  auto path = utils::GetDataFolder(utils::kInstanceLockName);
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().message().c_str());
    return 1;
  }
  auto lock = utils::InstanceLock::Acquire(*path);
  if (lock) {
    new utils::InstanceLock(std::move(*lock));  // held until the process ends
    return std::nullopt;
  }
  if (Is(lock.error(), ErrNotExist())) return std::nullopt;
  // Standard error only: the log file is the other agent's.
  std::fprintf(stderr, "%s\n", lock.error().message().c_str());
  return Is(lock.error(), utils::ErrAnotherAgent()) ? kExitAnotherAgent : 1;
}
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
  if (auto refused = ClaimDataFolder()) return *refused;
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
