// On Linux the package installs and enables the systemd unit
// (packaging/dedeza-zivodez.service); ctl does not register services.

#include "tools/ctl/service_install.h"

namespace dz::ctl {

std::string ServiceRegistrationElsewhere() {
  return "the package's systemd unit registers the service "
         "(systemctl enable --now dedeza-zivodez; the package removes it)";
}

Status InstallService(const InstallOptions&) { return Fail(Error(ServiceRegistrationElsewhere())); }

Status UninstallService() { return Fail(Error(ServiceRegistrationElsewhere())); }

}  // namespace dz::ctl
