// Configuration keys and the device status.
//
// A configuration key is a file in the data folder whose whole content, byte
// for byte, is the value. Values are cached after the first successful read or
// write and the cache is never emptied: a key edited by hand keeps its cached
// value until SetConfig or a restart.
//
// The device status is one word in the file device_status, mirrored in memory
// ("init" before the file is read).
//
// Thread safety: each store has one mutex held for the whole of each
// operation, file access included.

#ifndef DZ_UTILS_CONFIG_H_
#define DZ_UTILS_CONFIG_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/decimal.h"
#include "lib/base/error.h"

namespace dz::utils {

// Key names.
inline constexpr const char kConfigTenant[] = "tenant";
inline constexpr const char kConfigDomain[] = "domain";
inline constexpr const char kConfigReportStatusPeriod[] = "report_status_period";
inline constexpr const char kConfigTwoWaySyncPeriod[] = "2way_sync_period";
inline constexpr const char kConfigLoginTimeout[] = "login_timeout";
inline constexpr int64_t kDefaultLoginTimeoutSeconds = 5;
// An hour: longer than any sign-in screen waits for an answer.
inline constexpr int64_t kMaxLoginTimeoutSeconds = 3600;
// The liveness watch of the directory connection, whole seconds: a ping
// after this much silence, and the connection given up after that much.
inline constexpr const char kConfigWsPingInterval[] = "ws_ping_interval";
inline constexpr int64_t kDefaultWsPingIntervalSeconds = 30;
inline constexpr const char kConfigWsDeadAfter[] = "ws_dead_after";
inline constexpr int64_t kDefaultWsDeadAfterSeconds = 75;
inline constexpr const char kConfigFileProtection[] = "file_protection";
inline constexpr const char kConfigAgentVersion[] = "agent_version";

// Resolves a name in the data folder (GetDataFolder by default).
using PathResolver = std::function<Result<std::string>(std::string_view name)>;
PathResolver DataFolderResolver();

using dz::ParseDecimal;

class ConfigStore {
 public:
  explicit ConfigStore(PathResolver resolve = DataFolderResolver());

  Result<std::string> GetConfig(const std::string& key);
  Status SetConfig(const std::string& key, std::string_view value);
  // GetConfig and ParseDecimal; any failure gives `def`.
  int64_t GetIntConfig(const std::string& key, int64_t def);
  // "login_timeout" in seconds: 5 when missing or not a decimal integer,
  // else the value brought into [0, kMaxLoginTimeoutSeconds] (a value below
  // 0 times out at once, as 0 does). The bound keeps every wait derived from
  // it, up to six times the value in nanoseconds, far inside 64 bits.
  int64_t LoginTimeoutSeconds();

 private:
  std::mutex mu_;
  PathResolver resolve_;
  std::map<std::string, std::string> cache_;
};

// Device status words the agent itself uses.
inline constexpr const char kStatusInit[] = "init";
inline constexpr const char kStatusNewlyInstalled[] = "newly_installed";
inline constexpr const char kStatusRebootNeeded[] = "reboot_needed";
inline constexpr const char kStatusStaged[] = "staged";
inline constexpr const char kStatusApproved[] = "approved";
inline constexpr const char kStatusRestricted[] = "restricted";
inline constexpr const char kStatusRemoved[] = "removed";
inline constexpr const char kStatusSignatureChanged[] = "device_signature_changed";
inline constexpr const char kStatusUuidDuplicated[] = "device_uuid_duplicated";

class DeviceStatusStore {
 public:
  explicit DeviceStatusStore(PathResolver resolve = DataFolderResolver());

  std::string GetDeviceStatus();
  // Writes the file (0644, then 0600) and, on success, the in-memory value.
  Status SetDeviceStatus(const std::string& status);
  // Reads the file into the in-memory value.
  Status ReloadDeviceStatus();

 private:
  std::mutex mu_;
  PathResolver resolve_;
  std::string status_ = kStatusInit;
};

// The process-wide stores, created on first use.
ConfigStore& Config();
DeviceStatusStore& DeviceStatus();

inline Result<std::string> GetConfig(const std::string& key) { return Config().GetConfig(key); }
inline Status SetConfig(const std::string& key, std::string_view value) {
  return Config().SetConfig(key, value);
}
inline int64_t GetIntConfig(const std::string& key, int64_t def) {
  return Config().GetIntConfig(key, def);
}
inline std::string GetDeviceStatus() { return DeviceStatus().GetDeviceStatus(); }
inline Status SetDeviceStatus(const std::string& status) {
  return DeviceStatus().SetDeviceStatus(status);
}
inline Status ReloadDeviceStatus() { return DeviceStatus().ReloadDeviceStatus(); }

}  // namespace dz::utils

#endif  // DZ_UTILS_CONFIG_H_
