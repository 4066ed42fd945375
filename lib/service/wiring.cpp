// The agent's start-up steps, wired to the packages linked into the agent.
#include "lib/service/service.h"

namespace dz::service {

StartupSteps DefaultSteps() {
  StartupSteps steps;
  return steps;
}

}  // namespace dz::service
