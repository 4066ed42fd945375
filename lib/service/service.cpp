// The portable half of Service: a service is named the same way on every
// system; running under the system's service manager is in
// service_<platform>.cpp.

#include "lib/service/service.h"

namespace dz::service {

Result<Service> Service::New(std::string name, std::string display_name, std::string description) {
  if (name.empty()) return Fail(Error("service name is empty"));
  return Service(std::move(name), std::move(display_name), std::move(description));
}

}  // namespace dz::service
