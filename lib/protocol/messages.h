// The payload records of the directory session, one struct per record, each
// with its reader and writer.
//
// Reading (FromJson) follows the rules of every incoming record: a key is
// matched exactly first, then without regard to letter case; unknown keys are
// ignored; a missing or null key leaves the field empty; a value of the wrong
// JSON type (a string for a number, a fraction for an integer, an object for a
// list) fails the whole record and leaves `out` untouched.
//
// Writing (ToJson) puts every key, in the order the fields are declared, and
// never omits empty values; serialise with ToJsonText (lib/base/json.h) to get
// the '<' '>' '&' escapes.
//
// Every record can be read and written, so that the directory emulator and the
// tests speak the same catalogue as the agent.
//
// Thread safety: plain values and functions.

#ifndef DZ_PROTOCOL_MESSAGES_H_
#define DZ_PROTOCOL_MESSAGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/json.h"
#include "lib/protocol/user_info.h"

namespace dz::protocol {

// ---- Directory to agent -------------------------------------------------

// "deviceStatus": the device's status in the directory.
struct DeviceStatusMessage {
  std::string Status{};  // "status"
  bool operator==(const DeviceStatusMessage&) const = default;
};

// "deviceMetaKey": the master key, encrypted for this device, standard Base64.
struct DeviceMetaKeyMessage {
  std::string Key{};  // "key"
  bool operator==(const DeviceMetaKeyMessage&) const = default;
};

// "notifyDevice": "remove", "approve", "restrict", "unrestrict" or "fullsync".
struct NotifyDeviceMessage {
  std::string Action{};  // "action"
  bool operator==(const NotifyDeviceMessage&) const = default;
};

// "error": 3 removed, 4 duplicate identifier, 5 restricted; others only logged.
struct ErrorMessage {
  int64_t Code = 0;       // "code"
  std::string Message{};  // "message"
  int64_t Timestamp = 0;  // "timestamp"
  bool operator==(const ErrorMessage&) const = default;
};

// "deviceUpgrade": an installer offer.
struct DeviceUpgrade {
  std::string Major{};        // "major"
  std::string Minor{};        // "minor"
  std::string Hotfix{};       // "hotfix"
  std::string BuildNumber{};  // "build_number"
  std::string Url{};          // "url"
  std::string Checksum{};     // "checksum"
  bool operator==(const DeviceUpgrade&) const = default;
};

// "command": parsed, never acted upon.
struct CommandMessage {
  std::string Uuid{};     // "uuid"
  std::string Script{};   // "script"
  std::string Action{};   // "action"
  int64_t Timestamp = 0;  // "timestamp"
  bool operator==(const CommandMessage&) const = default;
};

// "user": the answer to GetUsers.
struct UserInfos {
  std::vector<std::string> NotFound{};   // "notFound"
  std::vector<std::string> Forbidden{};  // "forbidden"
  std::vector<UserInfo> Users{};         // "users"
  std::string IdType{};                  // "idType"
  bool operator==(const UserInfos&) const = default;
};

// "userChangedEvent".
struct UserChangeMessage {
  std::string UserID{};    // "id"
  std::string Username{};  // "username"
  std::string Event{};     // "event"
  std::string Meta{};      // "meta"
  int64_t Version = 0;     // "version"
  bool operator==(const UserChangeMessage&) const = default;
};

// "groupChangedEvent".
struct GroupChangeMessage {
  std::string Event{};  // "event"
  std::string Meta{};   // "meta"
  int64_t Version = 0;  // "version"
  bool operator==(const GroupChangeMessage&) const = default;
};

// "licenseChanged".
struct LicenseChangedMessage {
  std::vector<std::string> AssignedList{};    // "assigned_list"
  std::vector<std::string> UnassignedList{};  // "unassigned_list"
  bool operator==(const LicenseChangedMessage&) const = default;
};

// ---- Agent to directory -------------------------------------------------

// "deviceMetaKey" and "deviceStatus" requests: written as {}.
struct GetDeviceMetaKey {
  bool operator==(const GetDeviceMetaKey&) const = default;
};
struct GetDeviceStatus {
  bool operator==(const GetDeviceStatus&) const = default;
};

inline constexpr std::string_view kPlatformWindows = "Windows";
inline constexpr std::string_view kAgentApiVersion = "0.3.39";
inline constexpr std::string_view kArchAmd64 = "amd64";

// "systemInfo".
struct SystemInfo {
  std::string Platform{};         // "platform"
  std::string Hostname{};         // "hostname"
  std::string AgentVersion{};     // "agentVersion"
  std::string AgentApiVersion{};  // "agentApiVersion"
  std::string CpuBrand{};         // "cpuBrand"
  int32_t CpuPhysicalCores = 0;   // "cpuPhysicalCores"
  int32_t CpuLogicalCores = 0;    // "cpuLogicalCores"
  int64_t Memory = 0;             // "memory"
  std::string Uuid{};             // "uuid"
  std::string SerialNumber{};     // "serialNumber"
  std::string Os{};               // "os"
  std::string OsVersion{};        // "osVersion"
  std::string Arch{};             // "arch"
  bool operator==(const SystemInfo&) const = default;
};

// "systemStatus".
struct SystemStatus {
  int64_t Uptime = 0;          // "uptime": boot time, seconds since the epoch
  int64_t StorageTotal = 0;    // "storageTotal"
  int64_t StorageUsage = 0;    // "storageUsage"
  bool DiskEncrypted = false;  // "diskEncrypted"
  std::string PrimaryIp{};     // "primaryIp"
  bool operator==(const SystemStatus&) const = default;
};

// One entry of a "user" request.
struct GetSingleUser {
  std::string Id{};     // "id"
  int64_t Version = 0;  // "version"
  bool operator==(const GetSingleUser&) const = default;
};

inline constexpr std::string_view kIdTypeID = "ID";
inline constexpr std::string_view kIdTypeUsername = "Username";

// "user" request.
struct GetUsers {
  std::vector<GetSingleUser> Users{};  // "users"
  std::string IdType{};                // "idType"
  bool operator==(const GetUsers&) const = default;
};

// One element of the "log" payload, which is a JSON array of these.
struct ActivityMessage {
  std::string Level{};    // "level"
  int64_t Timestamp = 0;  // "timestamp": milliseconds since the epoch
  std::string Actor{};    // "actor"
  std::string Event{};    // "event"
  bool operator==(const ActivityMessage&) const = default;
};

// "deviceLog": the last lines of one log file.
struct DeviceLogMessage {
  std::string File{};               // "file"
  std::vector<std::string> Logs{};  // "logs"
  bool operator==(const DeviceLogMessage&) const = default;
};

// Sent Base64-encoded in the "Z-Aruz-User-Info" handshake header.
inline constexpr std::string_view kRoleDevice = "device";
struct WebsocketClientInfo {
  std::string Tenant{};  // "tenant"
  std::string Role{};    // "role"
  std::string Uuid{};    // "uuid"
  bool operator==(const WebsocketClientInfo&) const = default;
};

#define DZ_PROTOCOL_RECORD(T)                \
  Status FromJson(const Json& json, T& out); \
  OrderedJson ToJson(const T& record);

DZ_PROTOCOL_RECORD(DeviceStatusMessage)
DZ_PROTOCOL_RECORD(DeviceMetaKeyMessage)
DZ_PROTOCOL_RECORD(NotifyDeviceMessage)
DZ_PROTOCOL_RECORD(ErrorMessage)
DZ_PROTOCOL_RECORD(DeviceUpgrade)
DZ_PROTOCOL_RECORD(CommandMessage)
DZ_PROTOCOL_RECORD(UserInfos)
DZ_PROTOCOL_RECORD(UserChangeMessage)
DZ_PROTOCOL_RECORD(GroupChangeMessage)
DZ_PROTOCOL_RECORD(LicenseChangedMessage)
DZ_PROTOCOL_RECORD(GetDeviceMetaKey)
DZ_PROTOCOL_RECORD(GetDeviceStatus)
DZ_PROTOCOL_RECORD(SystemInfo)
DZ_PROTOCOL_RECORD(SystemStatus)
DZ_PROTOCOL_RECORD(GetSingleUser)
DZ_PROTOCOL_RECORD(GetUsers)
DZ_PROTOCOL_RECORD(ActivityMessage)
DZ_PROTOCOL_RECORD(DeviceLogMessage)
DZ_PROTOCOL_RECORD(WebsocketClientInfo)

#undef DZ_PROTOCOL_RECORD

// The "log" payload: a JSON array of activity records ([] when empty).
Status FromJson(const Json& json, std::vector<ActivityMessage>& out);
OrderedJson ToJson(const std::vector<ActivityMessage>& records);

// Parses `text` as JSON and reads one record from it; the error names the
// parse or type failure. An empty `text` (a missing "data") fails.
template <typename T>
Status ParseRecord(std::string_view text, T& out) {
  auto json = ParseJson(text);
  if (!json) return Fail(json.error());
  return FromJson(*json, out);
}

}  // namespace dz::protocol

#endif  // DZ_PROTOCOL_MESSAGES_H_
