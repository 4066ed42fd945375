// The periodic side of the cloud session: the status reporter (one per
// connection) and the sync thread (one per process).
//
// The reporter sends the system information once per connection and the
// system status whenever it changed, tested at `report_status_period`. The
// last status sent is remembered across connections, so a reconnect resends
// only what changed.
//
// The sync thread runs a local user synchronisation every `2way_sync_period`
// while the device is approved, and, while connected, uploads the tails of the
// log files once after errors, at most once a day. It sleeps until the next of
// these falls due or a flag or a new error rings its wakeup, rather than
// ticking once a second.
//
// Thread safety: a Reporter runs on its connection's reporter thread (or, for
// "reboot_needed", on the dialling loop); reporters never overlap, and the
// remembered status has a mutex of its own anyway. A SyncThread runs on one
// thread. The seams they are given must be callable from those threads.

#ifndef DZ_SERVICE_REPORTER_H_
#define DZ_SERVICE_REPORTER_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "lib/logger/error_report.h"
#include "lib/protocol/messages.h"
#include "lib/system/system.h"
#include "lib/utils/config.h"
#include "lib/utils/flags.h"

namespace dz::service {

// Queues one envelope on the cloud session (the conversation's BufferResponse).
using BufferFn = std::function<Status(std::string_view channel, const OrderedJson& payload)>;

// The conversation's BufferResponse.
BufferFn ConversationSender();

// The build's processor architecture in the directory's words ("amd64",
// "arm64", ...).
std::string_view BuildArch();

// Whether `next` is worth reporting after `last`: another boot time or volume
// size, used space moved by more than 1 %, or another encryption flag or
// primary address.
bool needUpdateDeviceStatus(const protocol::SystemStatus& last, const protocol::SystemStatus& next);

// The system status last sent, kept for the life of the process.
class SentStatus {
 public:
  protocol::SystemStatus Get();
  void Set(const protocol::SystemStatus& status);

 private:
  std::mutex mu_;
  protocol::SystemStatus status_;
};
SentStatus& LastSentStatus();

inline constexpr int64_t kDefaultReportPeriodSeconds = 3600;
inline constexpr int64_t kDefaultSyncPeriodSeconds = 43200;
inline constexpr int64_t kMinPeriodSeconds = 5;

// A period key's value in seconds: `def` when missing, not a decimal integer
// or below 5.
int64_t PeriodSeconds(utils::ConfigStore& config, const std::string& key, int64_t def);

class Reporter {
 public:
  Reporter(const system::Manager& facts, SentStatus& last, utils::FlagWatcher& flags,
           utils::DeviceStatusStore& status, utils::ConfigStore& config, BufferFn send);

  // Queues one "systemInfo" record; a fact that cannot be had sends nothing.
  Status reportSystemInfo();
  // Queues one "systemStatus" record when it differs from the last one sent;
  // true when a record was queued, false when nothing changed.
  Result<bool> reportSystemStatus();
  // The reporter of one connection; returns when `ctx` ends.
  void Run(const Context& ctx);

  // Called after every period of Run (tests count periods with it).
  std::function<void()> after_period;

 private:
  const system::Manager& facts_;
  SentStatus& last_;
  utils::FlagWatcher& flags_;
  utils::DeviceStatusStore& status_;
  utils::ConfigStore& config_;
  BufferFn send_;
};

// The reporter of one connection over the process-wide stores: runs until
// `session_ctx` ends, then marks `group` done.
void RunReporter(const Context& session_ctx, WaitGroup& group, BufferFn send);
// Single reports over the process-wide stores (the "reboot_needed" path).
Status ReportSystemInfo(BufferFn send);
Result<bool> ReportSystemStatus(BufferFn send);

struct SyncThreadDeps {
  // The local synchronisation (SyncUser of the agent's sync service, locally
  // set). Empty: nothing to run.
  std::function<void()> sync_user = {};
  utils::FlagWatcher* flags = nullptr;
  utils::DeviceStatusStore* status = nullptr;
  utils::ConfigStore* config = nullptr;
  logger::ErrorReporter* reports = nullptr;
  std::string log_folder = {};
  BufferFn send = {};
  // The monotonic clock the period and the report's due times are measured
  // on: a wall clock set back would delay them by as much.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Rung when something the thread waits for may have changed: a flag (the
  // device status or the connection) or a newly pending error.
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  // The longest sleep without a ring or a due time.
  Duration max_sleep = std::chrono::minutes(1);
  // Called after every look at the state (tests count them).
  std::function<void()> after_check = {};
};

class SyncThread {
 public:
  explicit SyncThread(SyncThreadDeps deps) : deps_(std::move(deps)) {}
  // Runs until `ctx` ends.
  void Run(const Context& ctx);

 private:
  void sendLogReport();

  SyncThreadDeps deps_;
};

// The sync thread over the process-wide stores, the conversation and the log
// folder of the data folder; `sync_user` is the local synchronisation.
void StartSyncThread(const Context& ctx, std::function<void()> sync_user);

}  // namespace dz::service

#endif  // DZ_SERVICE_REPORTER_H_
