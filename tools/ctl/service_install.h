// Registering the agent with the system's service manager and removing it
// again: `dedeza-zivodez-ctl install` and `uninstall`.
//
// On Windows these talk to the service control manager. On Linux the
// package's systemd unit registers the service, so the commands are not
// offered there.

#ifndef DZ_TOOLS_CTL_SERVICE_INSTALL_H_
#define DZ_TOOLS_CTL_SERVICE_INSTALL_H_

#include <string>

#include "lib/base/error.h"

namespace dz::ctl {

// Empty when this system registers the service with ctl; otherwise what
// registers it instead (for the operator).
std::string ServiceRegistrationElsewhere();

struct InstallOptions {
  // The agent's program; empty: the agent's program next to this one.
  std::string binary_path;
};

// Registers the service "dedeza-zivodez" with its display name and
// description, automatic start and restart on failure. Fails when it is
// registered already.
Status InstallService(const InstallOptions& options);

// Stops the service if it runs (waiting a bounded time for STOPPED) and
// removes it. Fails when it is not registered.
Status UninstallService();

}  // namespace dz::ctl

#endif  // DZ_TOOLS_CTL_SERVICE_INSTALL_H_
