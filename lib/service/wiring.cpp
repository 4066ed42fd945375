// The agent's start-up steps, wired to the packages linked into the agent.
#include "lib/device_uuid/device_uuid.h"
#include "lib/service/service.h"

namespace dz::service {

StartupSteps DefaultSteps() {
  StartupSteps steps;
  // The hardware fingerprint: a changed machine stops being the old device.
  steps.check_device_signature = device_uuid::CheckDeviceSignature;
  return steps;
}

}  // namespace dz::service
