// The agent's start-up steps, wired to the packages linked into the agent.
// A step left empty belongs to a package that is not part of the agent yet.
#include <chrono>

#include "lib/activity/activity.h"
#include "lib/activity/uploader.h"
#include "lib/auto_update/auto_update.h"
#include "lib/crypto/keys.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/handler/user_handler.h"
#include "lib/handler/user_sync.h"
#include "lib/ipc/handler/handler.h"
#include "lib/ipc/handshake.h"
#include "lib/ipc/socket.h"
#include "lib/login_manager/login_manager.h"
#include "lib/quit_manager/quit_manager.h"
#include "lib/service/cloud.h"
#include "lib/service/ipc_thread.h"
#include "lib/service/keys.h"
#include "lib/service/reporter.h"
#include "lib/service/service.h"
#include "lib/service/service_log.h"
#include "lib/updater/updater.h"
#include "lib/user/platform/platform.h"
#include "lib/utils/config.h"
#include "lib/utils/flags.h"
#include "lib/utils/machine.h"
#include "lib/websocket/conversation.h"
#include "lib/websocket/dial.h"

namespace dz::service {
namespace {

// What the user synchronisation changes on the machine is recorded as
// activity for the directory.
class ActivityUserEvents : public handler::UserActivities {
 public:
  void AddUserSignedOut(std::string_view name) override { activity::AddUserSignedOut(name); }
  void AddUserDisabled(std::string_view name) override { activity::AddUserDisabled(name); }
  void AddUserEnabled(std::string_view name) override { activity::AddUserEnabled(name); }
  void AddUserRenamed(std::string_view old_name, std::string_view new_name) override {
    activity::AddUserRenamed(old_name, new_name);
  }
  void AddUserPrivilegeChanged(std::string_view name, std::string_view old_privilege,
                               std::string_view new_privilege) override {
    activity::AddUserPrivilegeChanged(name, old_privilege, new_privilege);
  }
};

std::shared_ptr<handler::UserSync> UserSync() {
  static ActivityUserEvents* events = new ActivityUserEvents;  // lives until exit
  return handler::GetUserSync(*events);
}

// The local user synchronisation the sync thread runs at its period.
std::function<void()> LocalUserSync() {
  return [] { (void)UserSync()->SyncUser(true); };
}

int64_t LoginTimeoutSeconds() { return utils::Config().LoginTimeoutSeconds(); }

// The operator's question about one user: the verifier row (found by name as
// the account platform compares names), when the directory's record of it
// was last applied, and the local account of that name.
ipc::handler::UserStatusReport LookUpUserStatus(std::string_view username) {
  ipc::handler::UserStatusReport report;
  user::UserInterface& users = user::platform::GetUserInterface();
  std::string account(username);
  auto rows = db::GetVerifierDb().ListUsers();
  if (rows.status) {
    report.verifier_row = false;
    for (const user_context::UserCtx& row : rows.rows) {
      if (!users.SameUsername(row.Username, username)) continue;
      report.verifier_row = true;
      report.user_status = row.UserStatus;
      report.version = row.Version;
      report.synced_at = login_manager::GetLoginManager().LastApplied(row.UserID);
      account = row.Username;
      break;
    }
  }
  if (auto exists = users.IsExists(account)) {
    report.account_exists = *exists;
    if (*exists) {
      if (auto enabled = users.GetEnabled(account)) report.account_enabled = *enabled;
    }
  }
  return report;
}

// The handshake's view of the process-wide login request broker.
class ProcessBroker : public ipc::LoginBroker {
 public:
  Result<user_context::UserCtx> Request(std::string_view username, Duration timeout) override {
    return login_manager::GetLoginManager().Request(username, timeout);
  }
};

// The liveness watch from its keys; a value that is not a positive number
// gives the default, and a dead limit not above the ping interval (which
// would never let a ping be answered) is raised to 2.5 intervals.
websocket::Liveness LivenessFromConfig() {
  int64_t ping =
      utils::GetIntConfig(utils::kConfigWsPingInterval, utils::kDefaultWsPingIntervalSeconds);
  if (ping < 1) ping = utils::kDefaultWsPingIntervalSeconds;
  int64_t dead = utils::GetIntConfig(utils::kConfigWsDeadAfter, utils::kDefaultWsDeadAfterSeconds);
  if (dead < 1) dead = utils::kDefaultWsDeadAfterSeconds;
  if (dead <= ping) dead = ping * 5 / 2;
  return {std::chrono::seconds(ping), std::chrono::seconds(dead)};
}

}  // namespace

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
  env.close = [] { db::GetVerifierDb().Close(); };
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
    return websocket::GetConnection(device_id, tenant, domain, private_key, ctx,
                                    websocket::kHandshakeTimeout, LivenessFromConfig());
  };
  env.master_key_held = [] { return !crypto::masterKeyProtector().IsEmpty(); };
  env.record_dial = [](const DialAttempt& attempt) {
    if (Status st = GetAgentState().RecordDial(attempt); !st) {
      LOG_WARNING(Log(), "agent state not written: {}", st.error());
    }
  };
  env.record_session_end = [](std::string_view why) {
    (void)GetAgentState().RecordSessionEnd(WallClock::now(), why);
  };
  env.initialize_verifier_db = [] { return initializeVerifierDb(DefaultVerifierBringUp()); };

  auto device = std::make_shared<handler::DeviceEnv>();
  device->status = env.status;
  device->flags = env.flags;
  device->close_connection = [] { websocket::GetConversation().CloseConnection(); };
  device->decrypt_master_key = [](std::string_view key) { return Keys().DecryptMasterKey(key); };
  device->do_quit = [] { quit_manager::GetQuitManager().DoQuit(); };
  device->track = [] { return quit_manager::GetQuitManager().Track(); };
  device->add_agent_approved = [] { activity::AddAgentApproved(); };
  device->update = [](std::string_view major, std::string_view minor, std::string_view hotfix,
                      std::string_view build_number, std::string_view url,
                      std::string_view checksum, handler::UpdateDoneFn done) {
    auto_update::StartUpdate({std::string(major), std::string(minor), std::string(hotfix),
                              std::string(build_number), std::string(url), std::string(checksum)},
                             std::move(done));
  };
  env.device_env = device;
  env.sync_service = UserSync();
  env.add_user_routes = [](websocket::MessageRoute& approved) {
    for (auto& [channel, handler] : handler::UserRoutes(*UserSync())) {
      approved[channel] = std::move(handler);
    }
  };

  env.run_reporter = [](const Context& session, WaitGroup& group) {
    RunReporter(session, group, ConversationSender());
  };
  env.run_uploader = [](const Context& session, WaitGroup& group) {
    activity::RunUploader(
        session, group,
        [](std::string_view channel, const OrderedJson& payload, activity::WrittenFn written) {
          return websocket::GetConversation().BufferResponse(channel, payload, std::move(written));
        });
  };
  env.report_system_status = [] { return ReportSystemStatus(ConversationSender()); };
  env.report_system_info = []() -> Result<bool> {
    if (Status st = ReportSystemInfo(ConversationSender()); !st) return Fail(st.error());
    return true;
  };
  return env;
}

void RunIpcThread(const Context& ctx) {
  static ProcessBroker broker;
  ipc::handler::HandlerDeps deps(utils::Flags());
  deps.master_key_present = [] { return !crypto::masterKeyProtector().IsEmpty(); };
  // A simulated disconnection must not hold its client for ever.
  deps.close_cloud_connection = [] { websocket::GetConversation().CloseConnection(); };
  deps.set_connected_bound = [] { return std::chrono::seconds(LoginTimeoutSeconds() * 6); };
  deps.ctx = ctx;
  deps.add_to_cache = [](const db::ActivityCtx& a) { return activity::AddToCache(a); };
  deps.user_status = LookUpUserStatus;
  const ipc::Router routes = ipc::handler::NewRouter(deps);
  ipc::Handshake handshake(ipc::HandshakeDeps{
      broker,
      ipc::BrokerErrors{login_manager::ErrLoginRequestTimeout, login_manager::ErrUserForbidden},
      utils::Flags(), LoginTimeoutSeconds});
  startIpcThread(ctx, ipc::SocketPath(), routes,
                 [&handshake](const Json& data, ipc::IChannel& channel) {
                   return handshake.srpHandshake(data, channel);
                 });
}

StartupSteps DefaultSteps() {
  StartupSteps steps;
  steps.record_start = [] {
    if (Status st =
            GetAgentState().Started(WallClock::now(), utils::CurrentProcessId(), kAgentVersion);
        !st) {
      LOG_WARNING(Log(), "agent state not written: {}", st.error());
    }
  };
  // Older data folders are brought to the current layout first.
  steps.update_config = [] { return updater::UpdateConfig(Keys()); };
  // The hardware fingerprint: a changed machine stops being the old device.
  steps.check_device_signature = device_uuid::CheckDeviceSignature;
  steps.init_random_db = [] { return db::GetRandomDb().Init(); };
  // Records a previous run cached but did not upload (it stopped or crashed
  // first) wait in the cache; the uploader only looks while the pending flag
  // is set, so the first session of this run must look too.
  steps.init_activity_db = [] {
    Status st = db::GetActivityDb().Init();
    if (st) activity::PendingActivity().Set(true);
    return st;
  };
  // A machine whose signature changed gets a usable administrator back.
  steps.do_quit = [] { quit_manager::GetQuitManager().DoQuit(); };
  steps.update_if_agent_upgraded = [] { activity::UpdateIfAgentUpgraded(kAgentVersion); };
  steps.websocket_thread = [](const Context& ctx) {
    static CloudSupervisor* supervisor = new CloudSupervisor(GetCloudEnv());  // lives until exit
    supervisor->startWebsocketThreads(ctx);
  };
  steps.ipc_thread = RunIpcThread;
  steps.sync_thread = [](const Context& ctx) { StartSyncThread(ctx, LocalUserSync()); };
  return steps;
}

}  // namespace dz::service
