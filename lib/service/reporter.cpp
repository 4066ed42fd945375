/*
 * Reports the machine to the cloud session and schedules the local user synchronisation and the
 * log upload. The reporting half reads system facts, compares the status with the one kept in
 * SentStatus and hands JSON to a BufferFn. Reporters are rebuilt over process-wide stores, so the
 * last status sent outlives them. The sync half is a single loop that, at each wake, looks afresh
 * at flags, status and clock, does what is due and computes its next sleep.
 */
#include "lib/service/reporter.h"

#include "lib/logger/collect.h"
#include "lib/protocol/channels.h"
#include "lib/service/service_log.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/version.h"
#include "lib/websocket/conversation.h"

namespace dz::service {

BufferFn ConversationSender() {
  return [](std::string_view channel, const OrderedJson& payload) {
    return websocket::GetConversation().BufferResponse(channel, payload);
  };
}

std::string_view BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

bool needUpdateDeviceStatus(const protocol::SystemStatus& last,
                            const protocol::SystemStatus& next) {
  if (last.Uptime != next.Uptime || last.StorageTotal != next.StorageTotal) return true;
  // The + 1 keeps a last usage of 0 from dividing by zero. With 99999 used before, 100500 gives
  // 1.005 and falls through to the encryption and address check, while 102000 gives 1.02 and is
  // reported.
  const double rate =
      static_cast<double>(next.StorageUsage) / static_cast<double>(last.StorageUsage + 1);
  if (rate > 1.01 || rate < 0.99) {
    LOG_INFO(Log(), "storageUsage chagned from {} to {}, rate: {}", last.StorageUsage,
             next.StorageUsage, rate);
    return true;
  }
  return last.DiskEncrypted != next.DiskEncrypted || last.PrimaryIp != next.PrimaryIp;
}

protocol::SystemStatus SentStatus::Get() {
  std::lock_guard lock(mu_);
  return status_;
}

void SentStatus::Set(const protocol::SystemStatus& status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

SentStatus& LastSentStatus() {
  static auto* last = new SentStatus();
  return *last;
}

int64_t PeriodSeconds(utils::ConfigStore& config, const std::string& key, int64_t def) {
  const int64_t v = config.GetIntConfig(key, def);
  // A value that is too small is replaced by the default, not raised to the minimum: 5 is kept, 4
  // becomes def.
  return v < kMinPeriodSeconds ? def : v;
}

Reporter::Reporter(const system::Manager& facts, SentStatus& last, utils::FlagWatcher& flags,
                   utils::DeviceStatusStore& status, utils::ConfigStore& config, BufferFn send)
    : facts_(facts),
      last_(last),
      flags_(flags),
      status_(status),
      config_(config),
      send_(std::move(send)) {}

Status Reporter::reportSystemInfo() {
  protocol::SystemInfo info;
  auto host = facts_.Hostname();
  if (!host) {
    LOG_ERROR(Log(), "Failed to get Hostname {}", host.error());
    return Fail(host.error());
  }
  info.Hostname = *host;
  auto cpu = facts_.CpuInfo();
  if (!cpu) {
    LOG_ERROR(Log(), "Failed to get CpuInfo {}", cpu.error());
    return Fail(cpu.error());
  }
  info.CpuBrand = cpu->Name;
  info.CpuPhysicalCores = static_cast<int32_t>(cpu->PhysicalCores);
  info.CpuLogicalCores = static_cast<int32_t>(cpu->LogicalCores);
  auto memory = facts_.Memory();
  if (!memory) {
    LOG_ERROR(Log(), "Failed to get Memory info {}", memory.error());
    return Fail(memory.error());
  }
  info.Memory = static_cast<int64_t>(*memory);
  auto hw = facts_.HwIdInfo();
  if (!hw) {
    LOG_ERROR(Log(), "Failed to get HwIdInfo {}", hw.error());
    return Fail(hw.error());
  }
  info.SerialNumber = hw->SN;
  info.Uuid = hw->Uuid;
  auto os = facts_.OsInfo();
  if (!os) {
    LOG_ERROR(Log(), "Failed to get OsInfo {}", os.error());
    return Fail(os.error());
  }
  info.Os = os->Name;
  info.OsVersion = os->Version;
  info.Platform = facts_.Platform();
  info.AgentVersion = utils::kAgentVersion;
  info.AgentApiVersion = protocol::kAgentApiVersion;
  info.Arch = BuildArch();
  if (auto st = send_(protocol::kChannelSystemInfo, protocol::ToJson(info)); !st) {
    LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
    return st;
  }
  return Ok();
}

Result<bool> Reporter::reportSystemStatus() {
  protocol::SystemStatus next;
  auto uptime = facts_.Uptime();
  if (!uptime) {
    LOG_ERROR(Log(), "Failed to get Uptime {}", uptime.error());
    return Fail(uptime.error());
  }
  next.Uptime = static_cast<int64_t>(*uptime);
  auto storage = facts_.StorageInfo();
  if (!storage) {
    LOG_ERROR(Log(), "Failed to get StorageInfo {}", storage.error());
    return Fail(storage.error());
  }
  next.StorageTotal = storage->Total;
  next.StorageUsage = storage->Usage;
  auto encrypted = facts_.IsDiskEncrypted();
  if (!encrypted) {
    LOG_ERROR(Log(), "Failed to get IsDiskEncrypted {}", encrypted.error());
    return Fail(encrypted.error());
  }
  next.DiskEncrypted = *encrypted;
  auto ip = facts_.PrimaryIP();
  if (!ip) {
    LOG_ERROR(Log(), "Failed to get PrimaryIp {}", ip.error());
    return Fail(ip.error());
  }
  next.PrimaryIp = *ip;

  // The comparison is with the last status sent, not the last one measured, so slow storage growth
  // adds up: three steps of 0.4 % are reported at the third.
  if (!needUpdateDeviceStatus(last_.Get(), next)) return false;
  // Remembered before queueing: a queueing failure must not cause a resend.
  last_.Set(next);
  if (auto st = send_(protocol::kChannelSystemStatus, protocol::ToJson(next)); !st) {
    LOG_ERROR(Log(), "Failed to BufferResponse {}", st.error());
    return Fail(st.error());
  }
  return true;
}

namespace {

// Run passes an empty status while the device status flag is not set, and that counts as not
// reporting. A status not listed here does report.
bool ReportsPeriodically(const std::string& status) {
  return !status.empty() && status != utils::kStatusRestricted && status != utils::kStatusRemoved &&
         status != utils::kStatusSignatureChanged && status != utils::kStatusUuidDuplicated;
}

}  // namespace

// The period is read once, so a changed setting waits for the next Run. The two reports before the
// loop are attempted whatever the device status.
void Reporter::Run(const Context& ctx) {
  const auto period = std::chrono::seconds(
      PeriodSeconds(config_, utils::kConfigReportStatusPeriod, kDefaultReportPeriodSeconds));
  LOG_INFO(Log(), "Report system status start, period: {}", FormatDuration(period));
  (void)reportSystemInfo();
  (void)reportSystemStatus();
  while (!ctx.WaitFor(period)) {
    const std::string status =
        flags_.Get(utils::kFlagDeviceStatusSet) ? status_.GetDeviceStatus() : std::string();
    if (ReportsPeriodically(status)) (void)reportSystemStatus();
    if (after_period) after_period();
  }
}

namespace {

// Each Reporter holds the facts by reference, so they are created once and kept. Sharing
// LastSentStatus() lets a new connection skip an unchanged status.
Reporter ProcessReporter(BufferFn send) {
  static const system::Manager* facts = new system::Manager();
  return Reporter(*facts, LastSentStatus(), utils::Flags(), utils::DeviceStatus(), utils::Config(),
                  std::move(send));
}

}  // namespace

void RunReporter(const Context& session_ctx, WaitGroup& group, BufferFn send) {
  // The temporary Reporter, with its copy of send, is destroyed at the end of this statement,
  // before Done releases whoever waits on the group.
  ProcessReporter(std::move(send)).Run(session_ctx);
  group.Done();
  LOG_INFO(Log(), "Report system status stop");
}

Status ReportSystemInfo(BufferFn send) {
  return ProcessReporter(std::move(send)).reportSystemInfo();
}

Result<bool> ReportSystemStatus(BufferFn send) {
  return ProcessReporter(std::move(send)).reportSystemStatus();
}

void SyncThread::sendLogReport() {
  LOG_INFO(Log(), "!!!!!!!! really send log report once");
  for (auto& [file, lines] : logger::CollectLogs(deps_.log_folder)) {
    protocol::DeviceLogMessage message{.File = file, .Logs = std::move(lines)};
    (void)deps_.send(protocol::kChannelDeviceLog, protocol::ToJson(message));
  }
  // Reached even when a send failed, so such a report counts as sent too.
  deps_.reports->SetLastErrorSent(deps_.now());
}

void SyncThread::Run(const Context& ctx) {
  LOG_INFO(Log(), "[syncThread] start");
  // Counting starts now, so the first synchronisation comes a full period after the start, by
  // default 12 hours. A device approved later than that is synchronised at the next wake.
  Clock::time_point last_sync = deps_.now();
  const auto period = std::chrono::seconds(
      PeriodSeconds(*deps_.config, utils::kConfigTwoWaySyncPeriod, kDefaultSyncPeriodSeconds));
  LOG_INFO(Log(), "Sync period: {}", FormatDuration(period));
  Duration sleep = std::min<Duration>(deps_.max_sleep, period);
  while (true) {
    // Why the wait ended is not kept: the conditions below are tested again, so an extra ring
    // costs one pass and runs nothing early.
    deps_.wakeup->WaitFor(ctx, sleep);
    if (ctx.Done()) break;
    const Clock::time_point now = deps_.now();
    const bool approved = deps_.flags->Get(utils::kFlagDeviceStatusSet) &&
                          deps_.status->GetDeviceStatus() == utils::kStatusApproved;
    if (approved && now - last_sync >= period) {
      if (deps_.sync_user) deps_.sync_user();
      // This time was taken before sync_user ran, so a long synchronisation does not push the next
      // due time back.
      last_sync = now;
    }
    const bool connected = deps_.flags->Get(utils::kFlagConnected);
    if (connected && deps_.reports->NeedReport()) sendLogReport();
    if (deps_.after_check) deps_.after_check();

    // Until the next due time; a status or connection change, or a new error,
    // rings the wakeup earlier.
    sleep = deps_.max_sleep;
    // With a period of 43200 s and 43170 s gone, the remaining 30 s win over the one-minute limit;
    // with 40000 s gone, 3200 s are cut to 60 s. Due times count only while approved or connected:
    // overdue work that cannot run yet would otherwise make the sleep zero and the loop spin.
    if (approved) sleep = std::min<Duration>(sleep, last_sync + period - now);
    if (connected) {
      if (auto due = deps_.reports->ReportDueAt()) sleep = std::min<Duration>(sleep, *due - now);
    }
    // A report due time already past gives a negative difference, which becomes an immediate new
    // pass.
    sleep = std::max(sleep, Duration::zero());
  }
  LOG_INFO(Log(), "[syncThread] stopped");
}

// Blocks in Run until ctx ends. The callbacks hold their own shared pointers, so a ring after Run
// has returned still reaches a live Wakeup.
void StartSyncThread(const Context& ctx, std::function<void()> sync_user) {
  auto folder = utils::GetDataFolder("log");
  auto wakeup = std::make_shared<Wakeup>();
  utils::Flags().OnSet([wakeup] { wakeup->Ring(); });
  logger::ErrorReports().OnPending([wakeup] { wakeup->Ring(); });
  SyncThread(SyncThreadDeps{.sync_user = std::move(sync_user),
                            .flags = &utils::Flags(),
                            .status = &utils::DeviceStatus(),
                            .config = &utils::Config(),
                            .reports = &logger::ErrorReports(),
                            // Without a data folder the report collects nothing
                            // and is still marked as sent.
                            .log_folder = folder.value_or(std::string()),
                            .send = ConversationSender(),
                            .wakeup = std::move(wakeup)})
      .Run(ctx);
}

}  // namespace dz::service
