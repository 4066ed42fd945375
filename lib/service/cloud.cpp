/*
 * Runs one connection after another on a dialling thread, while the calling thread waits for the
 * stop and then closes the connection slot. A turn dials, arms the shared conversation, starts the
 * companion threads, exchanges key and status under narrow route tables, then installs the table
 * of the device status and waits for the companions. The conversation runner ends a session: when
 * Run returns, it cancels the context handed to the other companions. conn_mu_ guards the slot
 * between the two threads. The last function opens or rebuilds the verifier database once the
 * master key is there.
 */
#include "lib/service/cloud.h"
#include "lib/base/path.h"

#include <filesystem>

#include "lib/base/time.h"
#include "lib/crypto/wipe.h"
#include "lib/protocol/channels.h"
#include "lib/protocol/messages.h"
#include "lib/service/service_log.h"
#include "lib/updater/updater.h"

namespace dz::service {
namespace {

namespace proto = protocol;
using websocket::MessageRoute;

bool IsTerminal(const std::string& status) {
  return status == utils::kStatusRemoved || status == utils::kStatusSignatureChanged ||
         status == utils::kStatusUuidDuplicated;
}

}  // namespace

CloudSupervisor::~CloudSupervisor() { joinSessionThreads(); }

void CloudSupervisor::startWebsocketThreads(const Context& service) {
  LOG_INFO(Log(), "[websocketThreads] start");
  std::jthread dialler([this, service] { dialLoop(service); });
  service.Wait();
  // Closing the slot comes before the join: the dialling thread may be waiting for companions that
  // return only once the connection has ended. The session threads are joined last, because until
  // the dialler has returned it may still change their list.
  closeSlot();
  dialler.join();
  joinSessionThreads();
  LOG_INFO(Log(), "[websocketThreads] stopped");
}

// Waits for a dial in progress, since dial holds conn_mu_ throughout. Either this finds the new
// connection in the slot, or dial takes the lock afterwards and sees the stop itself.
void CloudSupervisor::closeSlot() {
  std::lock_guard lock(conn_mu_);
  if (conn_) (void)conn_->Close();
}

void CloudSupervisor::joinSessionThreads() {
  for (auto& t : session_threads_) {
    if (t.joinable()) t.join();
  }
  session_threads_.clear();
}

void CloudSupervisor::dialLoop(const Context& service) {
  while (!service.Done() && turn(service)) {
  }
}

// The ordering rule of one turn: nothing while dialling is suppressed or the
// device is gone; back-off, dial, the companions, the initial exchange, then
// the status's routes and the session until it drops. The back-off starts
// over once the initial exchange has not ended the session.
bool CloudSupervisor::turn(const Context& service) {
  if (service.Done()) return false;
  if (env_.flags->Get(utils::kFlagDisconnectedMock)) return idleWithoutDialling(service);
  const std::string status = env_.status->GetDeviceStatus();
  // A terminal status ends only the dialling loop; startWebsocketThreads goes on waiting for the
  // service to stop.
  if (IsTerminal(status)) {
    LOG_INFO(Log(), "deviceStatus go into {}, break", status);
    return false;
  }
  if (stoppedDuringBackOff(service)) return false;
  std::optional<Dialled> dialled = dial(service);
  // A failed dial has already been counted, so the loop goes on to a longer back-off; only a stop
  // ends it here.
  if (!dialled) return !service.Done();
  // This is the status read before the back-off. No companions are started on this path, so the
  // reports are sent directly from this thread.
  if (status == utils::kStatusRebootNeeded) {
    (void)rebootNeededDo(service);
    return false;  // the connection stays open until the service stops
  }
  LiveSession session = startSession(std::move(*dialled));
  // The failure was recorded and counted inside, so true simply asks for the next turn.
  if (!initialExchange(session)) return true;
  failures_ = 0;
  // When the status has no table the loop ends with the companions still running; closeSlot ends
  // their session at the stop, and startWebsocketThreads then joins them.
  if (!routeByStatus()) return false;
  serveUntilDropped(service, session);
  return true;
}

bool CloudSupervisor::idleWithoutDialling(const Context& service) {
  LOG_INFO(Log(), "DisconnectedMock set, don't connect");
  // The sleep returns true when the service ended, so the result is negated to mean "keep
  // looping". The tick touches neither failures_ nor first_turn_, so a first dial delayed by the
  // flag still goes out without back-off.
  return !env_.sleep(service, std::chrono::seconds(1));
}

bool CloudSupervisor::stoppedDuringBackOff(const Context& service) {
  Duration delay = first_turn_ ? Duration::zero()
                               : RedialDelay(kAgentBackOff, failures_, env_.random_fraction());
  first_turn_ = false;
  LOG_INFO(Log(), "sleep {}", FormatDuration(delay));
  return env_.sleep(service, delay);
}

std::optional<CloudSupervisor::Dialled> CloudSupervisor::dial(const Context& service) {
  auto info = collectConnectionInfo();
  if (!info) {
    LOG_ERROR(Log(), "collectConnectionInfo failed: {}", info.error());
    // No address is known at this point, so the attempt is recorded with an empty one, but it
    // counts towards the back-off like a refused connection.
    failedAttempt("", fmt::format("not dialled: {}", info.error()));
    return std::nullopt;
  }
  LOG_INFO(Log(), "connect to server '{}'", info->domain);
  Result<std::shared_ptr<websocket::ConnectionInterface>> dialled = Fail(Error("not dialled"));
  {
    // The lock spans the stop check, the dial and the store into the slot. Released in between,
    // closeSlot could run before the store and leave a fresh connection that nobody closes.
    std::lock_guard lock(conn_mu_);
    if (service.Done()) return std::nullopt;
    // The dial watches the service context, so a stop ends it at once; a
    // connection that completes after the stop is closed, never used.
    dialled = env_.dial(env_.device_id(), info->tenant, info->domain, info->private_key, service);
    // The key is wiped as soon as the dial returns, whether it succeeded or not; the next turn
    // fetches it again.
    crypto::Wipe(info->private_key);
    if (dialled) conn_ = *dialled;
    if (service.Done()) {
      if (dialled) (void)(*dialled)->Close();
      return std::nullopt;
    }
  }
  if (!dialled) {
    LOG_WARNING(Log(), "create connection failed: {}", dialled.error());
    failedAttempt(info->domain, dialled.error().message());
    return std::nullopt;
  }
  LOG_INFO(Log(), "connect to server '{}' success", info->domain);
  recordDial(info->domain, true, "connected");
  // The conversation must be armed before startSession launches the thread that calls Run.
  env_.conversation->Arm(*dialled);
  return Dialled{*dialled, std::move(info->domain)};
}

CloudSupervisor::LiveSession CloudSupervisor::startSession(Dialled dialled) {
  joinSessionThreads();  // the previous connection's companions have all returned
  // The session context does not descend from the service context. A stop reaches the companions
  // through the connection: closeSlot closes it, Run returns, and runConversation cancels this
  // context.
  auto [context, cancel] = Context::WithCancel(Context::Background());
  LiveSession session{std::move(dialled), context, std::make_shared<WaitGroup>()};
  auto start = [&](CompanionFn fn) {
    if (!fn) return;
    // The group is counted up before the thread exists; otherwise a Wait could find it at zero and
    // return while a companion is still starting. The thread holds its own reference to the group,
    // which may outlive the LiveSession.
    session.companions->Add(1);
    session_threads_.emplace_back(
        [fn, context = session.context, group = session.companions] { fn(context, *group); });
  };
  start(env_.run_reporter);
  session.companions->Add(1);
  session_threads_.emplace_back(
      [this, group = session.companions, cancel = cancel] { runConversation(*group, cancel); });
  start(env_.run_uploader);
  return session;
}

bool CloudSupervisor::initialExchange(const LiveSession& session) {
  Status st = getInitInfo(session.context);
  if (st) return true;
  // A restricted device serves its narrow table even without the exchange.
  if (env_.status->GetDeviceStatus() == utils::kStatusRestricted) {
    LOG_WARNING(Log(), "getInitInfo failed: {}", st.error());
    return true;
  }
  LOG_ERROR(Log(), "getInitInfo failed: {}", st.error());
  // The dial was already recorded as connected, so this second record for the same connection
  // replaces that with the failure.
  failedAttempt(session.dialled.domain,
                fmt::format("connected, but the first exchange failed: {}", st.error()));
  (void)session.dialled.conn->Close();
  // Closing the connection lets Run return, and the wait makes sure it has. The next dial arms the
  // same conversation before startSession joins the old threads, so returning earlier could arm it
  // under a running Run.
  session.companions->Wait();
  return false;
}

bool CloudSupervisor::routeByStatus() {
  // The status is read again because the exchange may have changed it since the start of the turn.
  const std::string status = env_.status->GetDeviceStatus();
  MessageRoute routes = statusRoutes(status);
  if (routes.empty()) {
    LOG_INFO(Log(), "deviceStatus go into {}, break", status);
    return false;
  }
  env_.conversation->SetRouteMap(std::move(routes));
  // Only an approved device starts a user synchronisation here; its result is dropped, so a
  // failure does not end the session.
  if (status == utils::kStatusApproved && env_.sync_service) {
    (void)env_.sync_service->SyncUser(false);
  }
  return true;
}

void CloudSupervisor::serveUntilDropped(const Context& service, const LiveSession& session) {
  env_.flags->Set(true, {utils::kFlagConnected});
  // The turn spends the whole session here, until the last companion has called Done. The reason
  // is read only afterwards, when Run has returned.
  session.companions->Wait();
  (void)session.dialled.conn->Close();
  env_.flags->Set(false, {utils::kFlagConnected});
  // An end caused by stopping the service is not recorded as a dropped session.
  if (env_.record_session_end && !service.Done()) {
    std::string why = env_.conversation->EndReason();
    env_.record_session_end(why.empty() ? "the directory closed it, or the connection dropped"
                                        : why);
  }
}

void CloudSupervisor::failedAttempt(std::string_view address, std::string result) {
  recordDial(address, false, std::move(result));
  ++failures_;
}

void CloudSupervisor::recordDial(std::string_view address, bool ok, std::string result) {
  if (!env_.record_dial) return;
  env_.record_dial(DialAttempt{WallClock::now(), std::string(address), ok, std::move(result)});
}

// Reads everything afresh for each dial, so a changed tenant or domain takes effect on the next
// turn. The private key comes last, so a missing setting returns before a copy of it is made.
Result<CloudSupervisor::ConnectionInfo> CloudSupervisor::collectConnectionInfo() {
  ConnectionInfo info;
  auto tenant = env_.get_config("tenant");
  if (!tenant) {
    LOG_ERROR(Log(), "GetConfig for tenant failed {}", tenant.error());
    return Fail(tenant.error());
  }
  auto domain = env_.get_config("domain");
  if (!domain) {
    LOG_ERROR(Log(), "GetConfig for domain failed {}", domain.error());
    return Fail(domain.error());
  }
  auto key = env_.get_private_key();
  if (!key) {
    LOG_ERROR(Log(), "GetPrivateKey failed {}", key.error());
    return Fail(key.error());
  }
  info.tenant = std::move(*tenant);
  info.domain = std::move(*domain);
  info.private_key = std::move(*key);
  return info;
}

Status CloudSupervisor::getInitInfo(const Context& session) {
  // Cleared before the request, so that a status received on an earlier connection cannot satisfy
  // the wait below.
  env_.flags->Set(false, {utils::kFlagDeviceStatusSet});
  if (!env_.master_key_held()) {
    // The routes go in before the request is buffered, so the answer finds its handler. The same
    // order holds for the status exchange.
    env_.conversation->SetRouteMap(keyExchangeRoutes());
    if (Status st = getMasterKey(); !st) return st;
    // The key and the status each get their own init_wait: with the default of 30 s, the two waits
    // together can take up to 60 s, not counting the database bring-up between them.
    if (!env_.flags->Wait(utils::kFlagMasterKeyReady, true, &session, env_.init_wait)) {
      return Fail(Error("master key is not ready in time"));
    }
    if (Status st = env_.initialize_verifier_db(); !st) return st;
    env_.flags->Set(true, {utils::kFlagVerifierDbReady});
    LOG_INFO(Log(), "Verifier db ready");
  }
  env_.conversation->SetRouteMap(statusExchangeRoutes());
  if (Status st = updateDeviceStatus(); !st) return st;
  if (!env_.flags->Wait(utils::kFlagDeviceStatusSet, true, &session, env_.init_wait)) {
    return Fail(Error("device status is not ready in time"));
  }
  return Ok();
}

// Success means only that the request was buffered; the caller learns of the key itself through
// kFlagMasterKeyReady.
Status CloudSupervisor::getMasterKey() {
  Status st =
      env_.conversation->BufferResponse(proto::kChannelDeviceMetaKey, proto::GetDeviceMetaKey{});
  if (!st) LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
  return st;
}

Status CloudSupervisor::updateDeviceStatus() {
  Status st =
      env_.conversation->BufferResponse(proto::kChannelDeviceStatus, proto::GetDeviceStatus{});
  if (!st) LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
  return st;
}

Status CloudSupervisor::rebootNeededDo(const Context& service) {
  env_.conversation->SetRouteMap(getDummyRouteMap());
  Status last = Ok();
  // The two reports are independent: if the first fails and the second is sent, the second still
  // goes out and the function returns the first one's error. If both fail, the later error is
  // returned.
  auto report = [&](const std::function<Result<bool>()>& queue, const char* name) {
    if (service.Done()) return;
    Result<bool> queued = queue ? queue() : Fail(Error("not available"));
    if (!queued) {
      LOG_ERROR(Log(), "{} failed {}", name, queued.error());
      last = Fail(queued.error());
      return;
    }
    // Flush only what was queued: with nothing in the buffer the send would
    // wait for the end of a connection that nothing ends.
    if (!*queued) return;
    if (Status sent = env_.conversation->SendResponse(); !sent) {
      if (service.Done()) {
        LOG_INFO(Log(), "{} not sent: the service is stopping", name);
        return;
      }
      LOG_ERROR(Log(), "SendResponse for {} failed {}", name, sent.error());
      last = sent;
    }
  };
  report(env_.report_system_status, "reportSystemStatus");
  report(env_.report_system_info, "reportSystemInfo");
  return last;
}

void CloudSupervisor::runConversation(WaitGroup& group, CancelFunc cancel) {
  LOG_INFO(Log(), "Conversation start");
  env_.conversation->Run();
  // The cancel releases the companions that watch the session context. Done comes last, because
  // the waiting turn may move on to the next connection as soon as the count reaches zero.
  cancel();
  LOG_INFO(Log(), "Conversation stop");
  group.Done();
}

// The base of the other tables: ten channels share one Dummy, and the callers replace the entries
// they serve. A channel that a table does not serve therefore still has a handler.
MessageRoute CloudSupervisor::getDummyRouteMap() const {
  auto dummy = std::make_shared<handler::Dummy>();
  MessageRoute routes;
  for (std::string_view channel :
       {proto::kChannelNotifyDevice, proto::kChannelDeviceStatus, proto::kChannelDeviceMetaKey,
        proto::kChannelUser, proto::kChannelUserChangedEvent, proto::kChannelGroupChangedEvent,
        proto::kChannelCommand, proto::kChannelError, proto::kChannelDeviceUpgrade,
        proto::kChannelLicenseChanged}) {
    routes[std::string(channel)] = dummy;
  }
  return routes;
}

MessageRoute CloudSupervisor::keyExchangeRoutes() const {
  MessageRoute routes = getDummyRouteMap();
  routes[std::string(proto::kChannelNotifyDevice)] =
      std::make_shared<handler::NotifyDevice>(env_.device_env, nullptr);
  routes[std::string(proto::kChannelDeviceMetaKey)] =
      std::make_shared<handler::DeviceMetaKey>(env_.device_env);
  routes[std::string(proto::kChannelError)] = std::make_shared<handler::Error>(env_.device_env);
  return routes;
}

MessageRoute CloudSupervisor::statusExchangeRoutes() const {
  MessageRoute routes = getDummyRouteMap();
  routes[std::string(proto::kChannelNotifyDevice)] =
      std::make_shared<handler::NotifyDevice>(env_.device_env, nullptr);
  routes[std::string(proto::kChannelDeviceStatus)] =
      std::make_shared<handler::DeviceStatus>(env_.device_env);
  routes[std::string(proto::kChannelError)] = std::make_shared<handler::Error>(env_.device_env);
  return routes;
}

// The tables build on each other: restricted serves notifications and errors, staged adds the
// device upgrade, approved adds commands and whatever add_user_routes supplies. Any other status
// gives an empty map, which routeByStatus takes as the end of dialling.
MessageRoute CloudSupervisor::statusRoutes(const std::string& status) const {
  if (status != utils::kStatusStaged && status != utils::kStatusRestricted &&
      status != utils::kStatusApproved) {
    return {};
  }
  MessageRoute routes = getDummyRouteMap();
  routes[std::string(proto::kChannelNotifyDevice)] =
      std::make_shared<handler::NotifyDevice>(env_.device_env, env_.sync_service);
  routes[std::string(proto::kChannelError)] = std::make_shared<handler::Error>(env_.device_env);
  if (status == utils::kStatusRestricted) return routes;
  routes[std::string(proto::kChannelDeviceUpgrade)] =
      std::make_shared<handler::DeviceUpgrade>(env_.device_env);
  if (status == utils::kStatusStaged) return routes;
  routes[std::string(proto::kChannelCommand)] = std::make_shared<handler::Command>();
  if (env_.add_user_routes) env_.add_user_routes(routes);
  return routes;
}

// ---- Verifier database bring-up --------------------------------------------

Status initializeVerifierDb(const VerifierBringUp& env) {
  auto enc_rkey = env.random_key_by_master();
  if (!enc_rkey) {
    LOG_ERROR(Log(), "Unable to get encRKey ({})", enc_rkey.error());
    return Fail(enc_rkey.error());
  }
  // The decrypt call takes text, so the key bytes are viewed as characters without a copy;
  // enc_rkey must stay alive during the call.
  auto rkey = env.master_decrypt(
      std::string_view(reinterpret_cast<const char*>(enc_rkey->data()), enc_rkey->size()));
  if (!rkey) {
    LOG_ERROR(Log(), "Unable to create r key protector ({})", rkey.error());
    return Fail(rkey.error());
  }
  // The database uses the key only while it opens; it stays protected until exit.
  static std::unique_ptr<crypto::Protector>* kept = new std::unique_ptr<crypto::Protector>();
  // The reference stays valid after the unique_ptr is moved into kept, because the move changes
  // the owner and not the object.
  crypto::Protector& key = **rkey;

  Status failed = Ok();  // the first failing step, which recovery reports if it fails too
  // The chain stops at the first failing step, so the version is recorded only for a database that
  // was upgraded and opened.
  if (Status st = env.update(); !st) {
    LOG_ERROR(Log(), "Update verifier db failed {}", st.error());
    failed = st;
  } else if (Status init = env.init(key); !init) {
    LOG_ERROR(Log(), "Unable to init verifier db ({})", init.error());
    failed = init;
  } else if (Status version = env.set_version(updater::kVerifierDbVersion); !version) {
    LOG_ERROR(Log(), "SetVersion for Verifierdb failed ({})", version.error());
    failed = version;
  }
  const bool all_steps_ok = failed.has_value();
  if (all_steps_ok) {
    *kept = std::move(*rkey);
    return Ok();
  }

  LOG_ERROR(Log(), "initializeVerifierDb failed, remove db file directly and wait to rebuild");
  auto path = env.path();
  if (!path) {
    LOG_ERROR(Log(), "db.GetVerifierDbPath failed, {}", path.error());
    // From here on a failed recovery step is only logged and the caller gets the original error.
    // For example, if the upgrade fails and the new file then cannot be opened, the upgrade's
    // error is returned.
    return failed;
  }
  // An open file cannot be deleted on Windows; on Linux its connection would
  // go on writing the deleted file.
  if (env.close) env.close();
  std::error_code ec;
  // remove returns false without an error code when the file does not exist. That is as good as
  // deleted, so only a real error stops the rebuild.
  if (!std::filesystem::remove(PathFromUtf8(*path), ec) && ec) {
    LOG_ERROR(Log(), "os.Remove failed, {}", ec.message());
    return failed;
  }
  // The rebuild skips the upgrade step: the file is gone, so init starts from nothing and the
  // current version is recorded directly.
  if (Status init = env.init(key); !init) {
    LOG_ERROR(Log(), "Unable to init verifier db ({})", init.error());
    return failed;
  }
  if (Status version = env.set_version(updater::kVerifierDbVersion); !version) {
    LOG_ERROR(Log(), "SetVersion for Verifierdb failed ({})", version.error());
    return failed;
  }
  *kept = std::move(*rkey);
  LOG_INFO(Log(), "recover verifier db success");
  return Ok();
}

}  // namespace dz::service
