// The cloud session supervisor: keeps the agent connected to the directory
// for the life of the service.
//
// startWebsocketThreads runs the dialling loop until the service stops or the
// device status says the device is gone. Each turn: back-off (none on the
// process's first turn; then a random wait below 3 s after a session, below
// 1, 3, 7, then 10 s after consecutive failures: lib/base/backoff.h),
// connection data, a signed dial, the
// conversation armed for the new connection, the per-connection companions
// (status reporter, conversation runner, activity uploader), the initial
// exchange (the master key once per process, with the verifier database
// brought up behind it; the device status once per connection), the route
// table of the status, and a wait until the session ends.
//
// Everything the supervisor acts on is passed in a CloudEnv, so tests supply
// their own dialler, clock and stores; lib/service wires the process-wide
// ones (GetCloudEnv in wiring.cpp). Seams of packages that are not linked
// yet are left empty and skipped.
//
// Thread safety: startWebsocketThreads is run by one thread (the cloud
// thread); the supervisor's other members are its own.

#ifndef DZ_SERVICE_CLOUD_H_
#define DZ_SERVICE_CLOUD_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/backoff.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/crypto/protector.h"
#include "lib/handler/device_handlers.h"
#include "lib/service/agent_state.h"
#include "lib/utils/config.h"
#include "lib/utils/flags.h"
#include "lib/websocket/connection.h"
#include "lib/websocket/conversation.h"

namespace dz::service {

using DialFn = std::function<Result<std::shared_ptr<websocket::ConnectionInterface>>(
    std::string_view device_id, std::string_view tenant, std::string_view domain,
    std::string_view private_key, const Context& ctx)>;

// A per-connection companion: runs until `session` ends, then calls
// group.Done() (the group was counted up for it).
using CompanionFn = std::function<void(const Context& session, WaitGroup& group)>;

struct CloudEnv {
  utils::DeviceStatusStore* status = nullptr;
  utils::FlagWatcher* flags = nullptr;
  websocket::Conversation* conversation = nullptr;
  std::function<Result<std::string>(const std::string& key)> get_config;
  std::function<Result<std::string>()> get_private_key;
  // The BIOS identifier of the device signature collected at start-up.
  std::function<std::string()> device_id;
  DialFn dial;
  std::function<bool()> master_key_held;
  std::function<Status()> initialize_verifier_db;

  // Handlers' collaborators and the user side of the "approved" table.
  std::shared_ptr<const handler::DeviceEnv> device_env;
  std::shared_ptr<handler::ISyncService> sync_service;  // null: none linked
  // Adds "user", "userChangedEvent", "groupChangedEvent" and "licenseChanged"
  // handlers to the "approved" table. Empty: those stay Dummy.
  std::function<void(websocket::MessageRoute& approved)> add_user_routes;

  // Companions; empty: not started.
  CompanionFn run_reporter;
  CompanionFn run_uploader;
  // The one-off reports of status "reboot_needed": each queues at most one
  // envelope and says whether it did (the status is not queued when it has
  // not changed since the last report).
  std::function<Result<bool>()> report_system_status;
  std::function<Result<bool>()> report_system_info;

  // The operator's record of each attempt and of a session's end (the
  // agent's state file); empty: not recorded.
  std::function<void(const DialAttempt&)> record_dial;
  std::function<void(std::string_view why)> record_session_end;

  // Sleeps `d` unless `ctx` ends first; true when it ended. The back-off and
  // the suppressed-connection tick go through it.
  std::function<bool(const Context& ctx, Duration d)> sleep = [](const Context& ctx, Duration d) {
    return ctx.WaitFor(d);
  };
  Duration init_wait = std::chrono::seconds(30);
  // Uniform draws in [0, 1] for the back-off; tests pin them.
  std::function<double()> random_fraction = ProcessRandomFraction;
};

class CloudSupervisor {
 public:
  explicit CloudSupervisor(CloudEnv env) : env_(std::move(env)) {}
  ~CloudSupervisor();

  // The cloud thread's body; returns once `service` is cancelled (after
  // closing the live connection) or the dialling loop has ended and the
  // service stops.
  void startWebsocketThreads(const Context& service);

  // Route tables.
  websocket::MessageRoute getDummyRouteMap() const;
  websocket::MessageRoute keyExchangeRoutes() const;
  websocket::MessageRoute statusExchangeRoutes() const;
  // The table of a device status; empty for a status without one.
  websocket::MessageRoute statusRoutes(const std::string& status) const;

 private:
  struct ConnectionInfo {
    std::string tenant;
    std::string domain;
    std::string private_key;
  };

  // A connection the dial made, and the address it was made to.
  struct Dialled {
    std::shared_ptr<websocket::ConnectionInterface> conn;
    std::string domain;
  };
  // One connection's session: its context ends with the conversation, and
  // the companions count themselves in the group until they return.
  struct LiveSession {
    Dialled dialled;
    Context context;
    std::shared_ptr<WaitGroup> companions;
  };

  void dialLoop(const Context& service);
  // One turn; false ends the loop.
  bool turn(const Context& service);
  // The steps of a turn, in their order. Each that can end the turn says so
  // by its result; a stop of `service` always ends the loop.
  //
  // The tick while dialling is suppressed; false when the service stopped.
  bool idleWithoutDialling(const Context& service);
  // The back-off wait before a dial; true when the service stopped in it.
  bool stoppedDuringBackOff(const Context& service);
  // The connection data, the signed dial into the connection slot, the
  // conversation armed for it; none after a failed attempt (recorded and
  // counted) or a stop.
  std::optional<Dialled> dial(const Context& service);
  // The previous session's companions joined, this one's started.
  LiveSession startSession(Dialled dialled);
  // The master key and the device status; false after a failure that ends
  // the session (recorded and counted; the companions have returned).
  bool initialExchange(const LiveSession& session);
  // The route table of the device status; false when the status has none.
  bool routeByStatus();
  // Connected until the conversation ends, then the end recorded.
  void serveUntilDropped(const Context& service, const LiveSession& session);
  // A failed attempt: recorded, and one more step of back-off.
  void failedAttempt(std::string_view address, std::string result);
  Result<ConnectionInfo> collectConnectionInfo();
  Status getInitInfo(const Context& session);
  Status getMasterKey();
  Status updateDeviceStatus();
  // Reports the status and the information once. A stop closes the
  // connection under a report; what is not sent then is no error.
  Status rebootNeededDo(const Context& service);
  void recordDial(std::string_view address, bool ok, std::string result);
  void runConversation(WaitGroup& group, CancelFunc cancel);
  void closeSlot();
  void joinSessionThreads();

  CloudEnv env_;
  int failures_ = 0;
  bool first_turn_ = true;  // the process's first dial waits for nothing
  std::mutex conn_mu_;      // the connection slot
  std::shared_ptr<websocket::ConnectionInterface> conn_;
  std::vector<std::jthread> session_threads_;  // touched by the dialling loop only
};

// The process-wide collaborators (wiring.cpp).
CloudEnv GetCloudEnv();

// initializeVerifierDb's collaborators, so tests use scratch files.
struct VerifierBringUp {
  std::function<Result<std::vector<uint8_t>>()> random_key_by_master;
  std::function<Result<std::unique_ptr<crypto::Protector>>(std::string_view value)> master_decrypt;
  std::function<Status()> update;                      // the versioned upgrade
  std::function<Status(crypto::Protector& key)> init;  // open the database
  std::function<Status(int64_t version)> set_version;
  std::function<Result<std::string>()> path;  // "data/verifier.db"
  std::function<void()> close;                // end the connection before the file goes
};

// Opens the verifier database with the r-key, rebuilding it empty when the
// upgrade, the open or the version record fails. A missing or undecryptable
// r-key fails without touching the file. The r-key's Protector is kept for
// the life of the process.
Status initializeVerifierDb(const VerifierBringUp& env);
VerifierBringUp DefaultVerifierBringUp();

}  // namespace dz::service

#endif  // DZ_SERVICE_CLOUD_H_
