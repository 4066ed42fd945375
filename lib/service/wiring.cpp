// The agent's start-up steps, wired to the packages linked into the agent.
// A step left empty belongs to a package that is not part of the agent yet.
#include "lib/activity/activity.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/service/keys.h"
#include "lib/service/reporter.h"
#include "lib/service/service.h"
#include "lib/updater/updater.h"

namespace dz::service {
namespace {

// The local user synchronisation (SyncUser of the agent's sync service, with
// "locally set") that the sync thread runs at its period. Empty until the
// user synchronisation package is linked into the agent.
std::function<void()> LocalUserSync() { return {}; }

}  // namespace

StartupSteps DefaultSteps() {
  StartupSteps steps;
  // Older data folders are brought to the current layout first.
  steps.update_config = [] { return updater::UpdateConfig(Keys()); };
  // The hardware fingerprint: a changed machine stops being the old device.
  steps.check_device_signature = device_uuid::CheckDeviceSignature;
  steps.init_random_db = [] { return db::GetRandomDb().Init(); };
  steps.init_activity_db = [] { return db::GetActivityDb().Init(); };
  steps.update_if_agent_upgraded = [] { activity::UpdateIfAgentUpgraded(kAgentVersion); };
  steps.sync_thread = [](const Context& ctx) { StartSyncThread(ctx, LocalUserSync()); };
  return steps;
}

}  // namespace dz::service
