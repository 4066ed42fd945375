// The Windows service host (the service control manager's dispatcher, and
// a console run when started by hand) is not built yet: Run fails naming
// that gap before anything starts.

#include "lib/base/not_built_windows.h"
#include "lib/service/service.h"

namespace dz::service {

Result<Service> Service::New(std::string name, std::string display_name, std::string description) {
  if (name.empty()) return Fail(Error("service name is empty"));
  return Service(std::move(name), std::move(display_name), std::move(description));
}

Status Service::Run(Program&) {
  return Fail(NotBuiltForWindows("the service host (service control manager)"));
}

}  // namespace dz::service
