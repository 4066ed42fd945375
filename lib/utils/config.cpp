/*
 * Keeps small text values in files of the data folder with a copy in memory. ConfigStore fills its
 * cache on demand, while DeviceStatusStore answers from memory alone until a set or reload
 * replaces its word. In both, the file is written or read first and memory changes only after that
 * succeeded.
 */
#include "lib/utils/config.h"
#include "lib/logger/components.h"

#include <algorithm>

#include "lib/base/file.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/files.h"
#include "lib/utils/utils_log.h"

namespace dz::utils {

PathResolver DataFolderResolver() {
  return [](std::string_view name) { return GetDataFolder(name); };
}

ConfigStore::ConfigStore(PathResolver resolve) : resolve_(std::move(resolve)) {}

Result<std::string> ConfigStore::GetConfig(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto path = resolve_(key);
  if (!path) return Fail(path.error());
  auto value = ReadFileToBytes(*path);
  if (!value) return Fail(value.error());
  // Failures are not cached, so a key whose file is missing now is looked up again on the next
  // call.
  cache_[key] = *value;
  return value;
}

Status ConfigStore::SetConfig(const std::string& key, std::string_view value) {
  std::lock_guard lock(mu_);
  auto path = resolve_(key);
  if (!path) return Fail(path.error());
  if (auto st = ReplaceFile(*path, value, 0600); !st) return st;
  // Updated after the file, so a failed write leaves the old cached value in place.
  cache_[key] = std::string(value);
  return Ok();
}

int64_t ConfigStore::GetIntConfig(const std::string& key, int64_t def) {
  // Called without holding mu_: GetConfig locks it, and the mutex is not recursive.
  auto text = GetConfig(key);
  if (!text) return def;
  auto value = ParseDecimal(*text);
  return value ? *value : def;
}

int64_t ConfigStore::LoginTimeoutSeconds() {
  // For example, a stored 9000 becomes 3600 and -3 becomes 0.
  return std::clamp<int64_t>(GetIntConfig(kConfigLoginTimeout, kDefaultLoginTimeoutSeconds), 0,
                             kMaxLoginTimeoutSeconds);
}

DeviceStatusStore::DeviceStatusStore(PathResolver resolve) : resolve_(std::move(resolve)) {}

std::string DeviceStatusStore::GetDeviceStatus() {
  std::lock_guard lock(mu_);
  return status_;
}

Status DeviceStatusStore::SetDeviceStatus(const std::string& status) {
  std::lock_guard lock(mu_);
  LOG_INFO(Log(), "SetDeviceStatus {}", status);
  auto path = resolve_("device_status");
  if (!path) return Fail(path.error());
  // Created private at once: the replacement is never readable by others,
  // not even until the mode below is applied.
  if (auto st = ReplaceFile(*path, status, 0600); !st) return st;
  status_ = status;
  // By now the file and the memory both hold the new status, so a failure here is only logged and
  // the call still succeeds.
  if (!Chmod(*path, 0600)) LOG_ERROR(Log(), "Failed to change device_status to proper permission");
  return Ok();
}

Status DeviceStatusStore::ReloadDeviceStatus() {
  std::lock_guard lock(mu_);
  LOG_INFO(Log(), "ReloadDeviceStatus");
  auto path = resolve_("device_status");
  if (!path) return Fail(path.error());
  auto content = ReadFileToBytes(*path);
  // On a failed read the previous status stays in memory.
  if (!content) return Fail(content.error());
  status_ = *content;
  LOG_INFO(Log(), "ReloadDeviceStatus success, deviceStatus = {}", status_);
  return Ok();
}

ConfigStore& Config() {
  // Never deleted, so the store stays usable by code that still runs while static objects are
  // destroyed at exit.
  static auto* store = new ConfigStore();
  return *store;
}

DeviceStatusStore& DeviceStatus() {
  static auto* store = new DeviceStatusStore();
  return *store;
}

DZ_PACKAGE_LOGGER(Log, "lib_utils")

}  // namespace dz::utils
