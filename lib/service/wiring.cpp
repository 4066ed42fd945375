// The agent's start-up steps, wired to the packages linked into the agent.
// A step left empty belongs to a package that is not part of the agent yet.
#include <chrono>

#include "lib/crypto/keys.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/ipc/handler/handler.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/socket.h"
#include "lib/service/cloud.h"
#include "lib/service/ipc_thread.h"
#include "lib/service/keys.h"
#include "lib/service/service.h"
#include "lib/service/service_log.h"
#include "lib/updater/updater.h"
#include "lib/utils/config.h"
#include "lib/utils/flags.h"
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

namespace {

constexpr int64_t kDefaultLoginTimeout = 5;

int64_t LoginTimeoutSeconds() {
  return utils::GetIntConfig(utils::kConfigLoginTimeout, kDefaultLoginTimeout);
}

// The login broker's answer while the agent has no cloud session: without a
// connected session every lookup is a time-out at once, which sends the
// handshake to the local records.
const Error& ErrLoginRequestTimeout() {
  static const Error e = Error::Sentinel("login request timeout");
  return e;
}
const Error& ErrUserForbidden() {
  static const Error e = Error::Sentinel("user forbidden");
  return e;
}
class NoSessionBroker : public ipc::LoginBroker {
 public:
  Result<user_context::UserCtx> Request(std::string_view, Duration) override {
    return Fail(ErrLoginRequestTimeout());
  }
};

// Reported sign-in events wait in the activity cache for their upload.
void CacheActivity(const db::ActivityCtx& activity) {
  if (auto st = db::GetActivityDb().InsertActivityCache({activity}); !st) {
    LOG_ERROR(Log(), "AddToCache failed ({})", st.error());
  }
}

}  // namespace

void RunIpcThread(const Context& ctx) {
  static NoSessionBroker broker;
  ipc::handler::HandlerDeps deps(utils::Flags());
  deps.master_key_present = [] { return !crypto::masterKeyProtector().IsEmpty(); };
  // A simulated disconnection must not hold its client for ever.
  deps.set_connected_bound = [] { return std::chrono::seconds(LoginTimeoutSeconds() * 6); };
  deps.ctx = ctx;
  deps.add_to_cache = CacheActivity;
  const ipc::Router routes = ipc::handler::NewRouter(deps);
  ipc::Handshake handshake(
      ipc::HandshakeDeps{broker, ipc::BrokerErrors{ErrLoginRequestTimeout(), ErrUserForbidden()},
                         utils::Flags(), LoginTimeoutSeconds});
  startIpcThread(ctx, ipc::SocketPath(), routes,
                 [&handshake](const Json& data, ipc::IChannel& channel) {
                   return handshake.srpHandshake(data, channel);
                 });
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
  steps.ipc_thread = RunIpcThread;
  return steps;
}

}  // namespace dz::service
