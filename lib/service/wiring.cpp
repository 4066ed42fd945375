// The agent's start-up steps, wired to the packages linked into the agent.
// A step left empty belongs to a package that is not part of the agent yet.
#include "lib/crypto/keys.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/service/cloud.h"
#include "lib/service/keys.h"
#include "lib/service/service.h"
#include "lib/updater/updater.h"
#include "lib/websocket/dial.h"

namespace dz::service {

VerifierBringUp DefaultVerifierBringUp() {
  VerifierBringUp env;
  env.random_key_by_master = [] { return db::GetRandomDb().RandomKeyByMaster(); };
  env.master_decrypt = [](std::string_view value) { return crypto::MasterDecrypt(value); };
  env.update = [] {
    updater::VerifierdbUpdater updater;
    return updater::Update(updater);
  };
  env.init = [](crypto::Protector& key) { return db::GetVerifierDb().Init(key); };
  env.set_version = [](int64_t version) {
    updater::VerifierdbUpdater updater;
    return updater.SetVersion(version);
  };
  env.path = db::GetVerifierDbPath;
  return env;
}

CloudEnv GetCloudEnv() {
  CloudEnv env;
  env.status = &utils::DeviceStatus();
  env.flags = &utils::Flags();
  env.conversation = &websocket::GetConversation();
  env.get_config = [](const std::string& key) { return utils::GetConfig(key); };
  env.get_private_key = [] { return Keys().GetPrivateKey(); };
  env.device_id = device_uuid::DeviceIdentifier;
  env.dial = [](std::string_view device_id, std::string_view tenant, std::string_view domain,
                std::string_view private_key, const Context& ctx) {
    return websocket::GetConnection(device_id, tenant, domain, private_key, ctx);
  };
  env.master_key_held = [] { return !crypto::masterKeyProtector().IsEmpty(); };
  env.initialize_verifier_db = [] { return initializeVerifierDb(DefaultVerifierBringUp()); };

  auto device = std::make_shared<handler::DeviceEnv>();
  device->status = env.status;
  device->flags = env.flags;
  device->close_connection = [] { websocket::GetConversation().CloseConnection(); };
  device->decrypt_master_key = [](std::string_view key) { return Keys().DecryptMasterKey(key); };
  // Device removal, account tracking, the approval activity and self-upgrade
  // are wired here as their packages join the agent.
  env.device_env = device;
  // The status reporter, the activity uploader and the reboot_needed reports
  // likewise (run_reporter, run_uploader, report_system_status/info).
  return env;
}

StartupSteps DefaultSteps() {
  StartupSteps steps;
  // Older data folders are brought to the current layout first.
  steps.update_config = [] { return updater::UpdateConfig(Keys()); };
  // The hardware fingerprint: a changed machine stops being the old device.
  steps.check_device_signature = device_uuid::CheckDeviceSignature;
  steps.init_random_db = [] { return db::GetRandomDb().Init(); };
  steps.init_activity_db = [] { return db::GetActivityDb().Init(); };
  steps.websocket_thread = [](const Context& ctx) {
    static CloudSupervisor* supervisor = new CloudSupervisor(GetCloudEnv());  // lives until exit
    supervisor->startWebsocketThreads(ctx);
  };
  return steps;
}

}  // namespace dz::service
