// The agent's start-up steps, wired to the packages linked into the agent.
// A step left empty belongs to a package that is not part of the agent yet.
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/service/keys.h"
#include "lib/service/service.h"
#include "lib/updater/updater.h"

namespace dz::service {

StartupSteps DefaultSteps() {
  StartupSteps steps;
  // Older data folders are brought to the current layout first.
  steps.update_config = [] { return updater::UpdateConfig(Keys()); };
  // The hardware fingerprint: a changed machine stops being the old device.
  steps.check_device_signature = device_uuid::CheckDeviceSignature;
  steps.init_random_db = [] { return db::GetRandomDb().Init(); };
  steps.init_activity_db = [] { return db::GetActivityDb().Init(); };
  // A machine whose signature changed gets a usable administrator back.
  steps.do_quit = [] { quit_manager::GetQuitManager().DoQuit(); };
  return steps;
}

}  // namespace dz::service
