// The agent's service core: identity, the start-up sequence with the device
// status transitions, and the stop sequence.
//
// Program::Start launches run() on its own thread and returns at once. run()
// resolves the data folder, opens the logs, upgrades the data folder, checks
// the hardware fingerprint, loads the device status and applies its start-up
// transitions, opens the local databases and then starts the three long-running
// threads (sign-in, cloud, sync) and waits for them. In the terminal statuses
// ("removed", "device_signature_changed", "device_uuid_duplicated") it starts
// nothing and idles.
//
// The steps that belong to other packages are reached through StartupSteps;
// an empty step is skipped (the package has not been wired in), so the
// sequence stays runnable as the agent grows.
//
// Program::Stop cancels the service context, waits at most 5 seconds for the
// threads and moves a "reboot_needed" status back to "init".
//
// Thread safety: Start and Stop are called from the service host's thread;
// run() and the threads it starts run concurrently with Stop.

#ifndef DZ_SERVICE_SERVICE_H_
#define DZ_SERVICE_SERVICE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/utils/config.h"
#include "lib/utils/version.h"

namespace dz::service {

inline constexpr char kServiceName[] = "dedeza-zivodez";
inline constexpr char kDisplayName[] = "Brevane Vori Vuruduvu Agent Service";
inline constexpr char kDescription[] = "Brevane Vori Vuruduvu Agent Service";
using utils::kAgentVersion;

inline constexpr Duration kStopTimeout = std::chrono::seconds(5);

// A long-running thread's body; it returns once `ctx` is cancelled.
using ThreadFunc = std::function<void(const Context& ctx)>;

struct StartupSteps {
  // The run has begun and its logs are open: the agent's state file for the
  // operator (agent_state.h).
  std::function<void()> record_start;
  // Brings the data folder to the current layout version.
  std::function<Status()> update_config;
  // Compares the hardware fingerprint with the stored one and stores the
  // current one; true when it changed.
  std::function<Result<bool>()> check_device_signature;
  // The device-removal actions.
  std::function<void()> do_quit;
  std::function<Status()> init_random_db;
  std::function<Status()> init_activity_db;
  std::function<void()> update_if_agent_upgraded;
  // The three long-running threads, started in this order.
  ThreadFunc ipc_thread;
  ThreadFunc websocket_thread;
  ThreadFunc sync_thread;
};

// The steps of every package linked into the agent (see wiring.cpp).
StartupSteps DefaultSteps();

class Program {
 public:
  // `stop` is the cancellation pair the threads watch; the agent passes the
  // process-wide service context.
  Program(StartupSteps steps, utils::DeviceStatusStore& status, Context ctx, CancelFunc cancel,
          Duration stop_timeout = kStopTimeout);
  ~Program();

  Status Start();
  Status Stop();

  // Blocks until run() has returned (tests).
  void WaitRunReturned();

 private:
  void run();
  void startThread(const ThreadFunc& body);

  struct State;
  StartupSteps steps_;
  utils::DeviceStatusStore& status_;
  Context ctx_;
  CancelFunc cancel_;
  Duration stop_timeout_;
  // Shared with the detached threads, which may outlive a timed-out Stop.
  std::shared_ptr<State> state_;
};

// The service host: under systemd or in a terminal, Start, then wait for
// SIGTERM or SIGINT (Ctrl-C), then Stop. Returns the host's error, if any.
class Service {
 public:
  static Result<Service> New(std::string name, std::string display_name, std::string description);
  Status Run(Program& program);

  const std::string& name() const { return name_; }

 private:
  Service(std::string name, std::string display_name, std::string description)
      : name_(std::move(name)),
        display_name_(std::move(display_name)),
        description_(std::move(description)) {}
  std::string name_, display_name_, description_;
};

}  // namespace dz::service

#endif  // DZ_SERVICE_SERVICE_H_
