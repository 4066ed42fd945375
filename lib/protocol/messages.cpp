/*
 * Converts the payload records of the directory session to and from JSON. A record made of plain
 * fields has one constant table of keys and members, which ReadMembers and WriteMembers walk, so
 * the table fixes both the accepted keys and the order they are written in. UserInfos and GetUsers
 * also hold lists of other records and are converted by hand, with ReadRecords and WriteRecords
 * calling the element type's own FromJson and ToJson. Each reader fills a local value and assigns
 * it to the output last, so a failure leaves the caller's value as it was.
 */
#include "lib/protocol/messages.h"

#include <tuple>
#include <utility>

#include "lib/protocol/members.h"

namespace dz::protocol {
namespace {

// Reads a list of records under `key`; anything but an array (or absent/null)
// fails, and so does any element that fails its own reader.
template <typename T>
Status ReadRecords(const Json& object, std::string_view key, std::vector<T>& out) {
  // An absent key and an explicit null both succeed without touching out. The list still ends up
  // empty, because both callers pass a field of a record they have just created.
  const Json* list = FindField(object, key);
  if (list == nullptr || list->is_null()) return Ok();
  if (!list->is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into field {}", list->type_name(), key));
  }
  // Elements are collected aside so that out never holds part of a list: if the second of three
  // elements fails, the first is dropped along with this vector. An empty array is not a failure
  // and replaces out with an empty vector.
  std::vector<T> records;
  records.reserve(list->size());
  for (const Json& element : *list) {
    // A new record for each element keeps a key that is missing here from showing the value of the
    // element before.
    T record;
    if (auto st = FromJson(element, record); !st) return st;
    records.push_back(std::move(record));
  }
  out = std::move(records);
  return Ok();
}

// Starts from an explicit array, since a default-constructed OrderedJson is null: an empty vector
// must be written as [] and not as null.
template <typename T>
OrderedJson WriteRecords(const std::vector<T>& records) {
  OrderedJson list = OrderedJson::array();
  for (const T& record : records) list.push_back(ToJson(record));
  return list;
}

}  // namespace

// The key is the wire name and the pointer names the string field Status, not the Status result
// type. To add a field, extend the struct and this table together; a field left out of the table
// is neither read nor written, yet still counts in operator==.
constexpr std::tuple kDeviceStatusMessageMembers{Member{"status", &DeviceStatusMessage::Status}};
Status FromJson(const Json& json, DeviceStatusMessage& out) {
  return ReadMembers(json, out, kDeviceStatusMessageMembers);
}
OrderedJson ToJson(const DeviceStatusMessage& m) {
  return WriteMembers(m, kDeviceStatusMessageMembers);
}

// The key is carried as the text it arrives as. Base64 is not decoded here, so a malformed value
// still reads successfully and fails only where it is decoded.
constexpr std::tuple kDeviceMetaKeyMessageMembers{Member{"key", &DeviceMetaKeyMessage::Key}};
Status FromJson(const Json& json, DeviceMetaKeyMessage& out) {
  return ReadMembers(json, out, kDeviceMetaKeyMessageMembers);
}
OrderedJson ToJson(const DeviceMetaKeyMessage& m) {
  return WriteMembers(m, kDeviceMetaKeyMessageMembers);
}

// Only the JSON type is checked: any string reads as an action, so the code that acts on it has to
// deal with values it does not know.
constexpr std::tuple kNotifyDeviceMessageMembers{Member{"action", &NotifyDeviceMessage::Action}};
Status FromJson(const Json& json, NotifyDeviceMessage& out) {
  return ReadMembers(json, out, kNotifyDeviceMessageMembers);
}
OrderedJson ToJson(const NotifyDeviceMessage& m) {
  return WriteMembers(m, kNotifyDeviceMessageMembers);
}

// A missing code or timestamp reads as 0, which the receiver cannot tell from a 0 that was sent.
constexpr std::tuple kErrorMessageMembers{Member{"code", &ErrorMessage::Code},
                                          Member{"message", &ErrorMessage::Message},
                                          Member{"timestamp", &ErrorMessage::Timestamp}};
Status FromJson(const Json& json, ErrorMessage& out) {
  return ReadMembers(json, out, kErrorMessageMembers);
}
OrderedJson ToJson(const ErrorMessage& m) { return WriteMembers(m, kErrorMessageMembers); }

// The version parts are strings, so {"major": 3} fails the whole record while {"major": "3"} is
// read. Comparing versions as numbers needs a conversion by the caller.
constexpr std::tuple kDeviceUpgradeMembers{
    Member{"major", &DeviceUpgrade::Major},   Member{"minor", &DeviceUpgrade::Minor},
    Member{"hotfix", &DeviceUpgrade::Hotfix}, Member{"build_number", &DeviceUpgrade::BuildNumber},
    Member{"url", &DeviceUpgrade::Url},       Member{"checksum", &DeviceUpgrade::Checksum}};
Status FromJson(const Json& json, DeviceUpgrade& out) {
  return ReadMembers(json, out, kDeviceUpgradeMembers);
}
OrderedJson ToJson(const DeviceUpgrade& m) { return WriteMembers(m, kDeviceUpgradeMembers); }

constexpr std::tuple kCommandMessageMembers{
    Member{"uuid", &CommandMessage::Uuid}, Member{"script", &CommandMessage::Script},
    Member{"action", &CommandMessage::Action}, Member{"timestamp", &CommandMessage::Timestamp}};
Status FromJson(const Json& json, CommandMessage& out) {
  return ReadMembers(json, out, kCommandMessageMembers);
}
OrderedJson ToJson(const CommandMessage& m) { return WriteMembers(m, kCommandMessageMembers); }

// Written by hand because Users holds records with a reader of their own. The plain fields are
// read through JsonReader first, then the list through ReadRecords.
Status FromJson(const Json& json, UserInfos& out) {
  UserInfos infos;
  JsonReader r(json);
  r.Field("notFound", infos.NotFound).Field("forbidden", infos.Forbidden);
  r.Field("idType", infos.IdType);
  // Has to come before ReadRecords, so that a bad plain field is reported and no list is read from
  // a record already known to be wrong.
  if (!r.status()) return r.status();
  // One bad user fails the whole answer: with two good users and a third whose "uid" is a string,
  // out receives none of them, nor the NotFound and Forbidden lists read above.
  if (auto st = ReadRecords(json, "users", infos.Users); !st) return st;
  out = std::move(infos);
  return Ok();
}
OrderedJson ToJson(const UserInfos& m) {
  // Starts as null and becomes an object at the first key assigned. The order of the assignments
  // below is the order on the wire, so "users" has to stay ahead of "idType".
  OrderedJson j;
  j["notFound"] = m.NotFound;
  j["forbidden"] = m.Forbidden;
  j["users"] = WriteRecords(m.Users);
  j["idType"] = m.IdType;
  return j;
}

// The field UserID travels as "id", the same key that UserInfo uses for it.
constexpr std::tuple kUserChangeMessageMembers{
    Member{"id", &UserChangeMessage::UserID}, Member{"username", &UserChangeMessage::Username},
    Member{"event", &UserChangeMessage::Event}, Member{"meta", &UserChangeMessage::Meta},
    Member{"version", &UserChangeMessage::Version}};
Status FromJson(const Json& json, UserChangeMessage& out) {
  return ReadMembers(json, out, kUserChangeMessageMembers);
}
OrderedJson ToJson(const UserChangeMessage& m) {
  return WriteMembers(m, kUserChangeMessageMembers);
}

constexpr std::tuple kGroupChangeMessageMembers{Member{"event", &GroupChangeMessage::Event},
                                                Member{"meta", &GroupChangeMessage::Meta},
                                                Member{"version", &GroupChangeMessage::Version}};
Status FromJson(const Json& json, GroupChangeMessage& out) {
  return ReadMembers(json, out, kGroupChangeMessageMembers);
}
OrderedJson ToJson(const GroupChangeMessage& m) {
  return WriteMembers(m, kGroupChangeMessageMembers);
}

// Both lists are written even when empty, as {"assigned_list":[],"unassigned_list":[]}.
constexpr std::tuple kLicenseChangedMessageMembers{
    Member{"assigned_list", &LicenseChangedMessage::AssignedList},
    Member{"unassigned_list", &LicenseChangedMessage::UnassignedList}};
Status FromJson(const Json& json, LicenseChangedMessage& out) {
  return ReadMembers(json, out, kLicenseChangedMessageMembers);
}
OrderedJson ToJson(const LicenseChangedMessage& m) {
  return WriteMembers(m, kLicenseChangedMessageMembers);
}

// Both requests are written as {} and read whatever comes.
constexpr std::tuple<> kNoMembers;
Status FromJson(const Json& json, GetDeviceMetaKey& out) {
  return ReadMembers(json, out, kNoMembers);
}
// WriteMembers starts from an explicit object, which is why an empty table gives {} and not null.
OrderedJson ToJson(const GetDeviceMetaKey& m) { return WriteMembers(m, kNoMembers); }
Status FromJson(const Json& json, GetDeviceStatus& out) {
  return ReadMembers(json, out, kNoMembers);
}
OrderedJson ToJson(const GetDeviceStatus& m) { return WriteMembers(m, kNoMembers); }

// The core counts are 32-bit and Memory is 64-bit, because a memory size can exceed 2147483647.
constexpr std::tuple kSystemInfoMembers{Member{"platform", &SystemInfo::Platform},
                                        Member{"hostname", &SystemInfo::Hostname},
                                        Member{"agentVersion", &SystemInfo::AgentVersion},
                                        Member{"agentApiVersion", &SystemInfo::AgentApiVersion},
                                        Member{"cpuBrand", &SystemInfo::CpuBrand},
                                        Member{"cpuPhysicalCores", &SystemInfo::CpuPhysicalCores},
                                        Member{"cpuLogicalCores", &SystemInfo::CpuLogicalCores},
                                        Member{"memory", &SystemInfo::Memory},
                                        Member{"uuid", &SystemInfo::Uuid},
                                        Member{"serialNumber", &SystemInfo::SerialNumber},
                                        Member{"os", &SystemInfo::Os},
                                        Member{"osVersion", &SystemInfo::OsVersion},
                                        Member{"arch", &SystemInfo::Arch}};
Status FromJson(const Json& json, SystemInfo& out) {
  return ReadMembers(json, out, kSystemInfoMembers);
}
OrderedJson ToJson(const SystemInfo& m) { return WriteMembers(m, kSystemInfoMembers); }

// A false DiskEncrypted and zero sizes are written like other values, so the directory cannot tell
// "not determined" from a real false or 0 by a missing key.
constexpr std::tuple kSystemStatusMembers{Member{"uptime", &SystemStatus::Uptime},
                                          Member{"storageTotal", &SystemStatus::StorageTotal},
                                          Member{"storageUsage", &SystemStatus::StorageUsage},
                                          Member{"diskEncrypted", &SystemStatus::DiskEncrypted},
                                          Member{"primaryIp", &SystemStatus::PrimaryIp}};
Status FromJson(const Json& json, SystemStatus& out) {
  return ReadMembers(json, out, kSystemStatusMembers);
}
OrderedJson ToJson(const SystemStatus& m) { return WriteMembers(m, kSystemStatusMembers); }

// These are the elements of GetUsers.Users; ReadRecords and WriteRecords reach this table through
// the two functions below.
constexpr std::tuple kGetSingleUserMembers{Member{"id", &GetSingleUser::Id},
                                           Member{"version", &GetSingleUser::Version}};
Status FromJson(const Json& json, GetSingleUser& out) {
  return ReadMembers(json, out, kGetSingleUserMembers);
}
OrderedJson ToJson(const GetSingleUser& m) { return WriteMembers(m, kGetSingleUserMembers); }

// Same scheme as UserInfos: plain field, status check, list, and only then the assignment to out.
Status FromJson(const Json& json, GetUsers& out) {
  GetUsers request;
  JsonReader r(json);
  r.Field("idType", request.IdType);
  if (!r.status()) return r.status();
  if (auto st = ReadRecords(json, "users", request.Users); !st) return st;
  out = std::move(request);
  return Ok();
}
// For one user "u1" at version 0 and IdType "ID" the result is
// {"users":[{"id":"u1","version":0}],"idType":"ID"}.
OrderedJson ToJson(const GetUsers& m) {
  OrderedJson j;
  j["users"] = WriteRecords(m.Users);
  j["idType"] = m.IdType;
  return j;
}

constexpr std::tuple kActivityMessageMembers{
    Member{"level", &ActivityMessage::Level}, Member{"timestamp", &ActivityMessage::Timestamp},
    Member{"actor", &ActivityMessage::Actor}, Member{"event", &ActivityMessage::Event}};
Status FromJson(const Json& json, ActivityMessage& out) {
  return ReadMembers(json, out, kActivityMessageMembers);
}
OrderedJson ToJson(const ActivityMessage& m) { return WriteMembers(m, kActivityMessageMembers); }

// The payload is a bare array with no surrounding object, so there is no key to look up and
// ReadRecords cannot serve here. Each element goes to the single-record overload above.
Status FromJson(const Json& json, std::vector<ActivityMessage>& out) {
  // Null and [] differ for a vector that already has content: null leaves it as it is, while []
  // replaces it with an empty one.
  if (json.is_null()) return Ok();
  if (!json.is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into list", json.type_name()));
  }
  std::vector<ActivityMessage> records;
  for (const Json& element : json) {
    ActivityMessage record;
    if (auto st = FromJson(element, record); !st) return st;
    records.push_back(std::move(record));
  }
  out = std::move(records);
  return Ok();
}
// An empty vector becomes [], as WriteRecords always starts from an array.
OrderedJson ToJson(const std::vector<ActivityMessage>& records) { return WriteRecords(records); }

constexpr std::tuple kDeviceLogMessageMembers{Member{"file", &DeviceLogMessage::File},
                                              Member{"logs", &DeviceLogMessage::Logs}};
Status FromJson(const Json& json, DeviceLogMessage& out) {
  return ReadMembers(json, out, kDeviceLogMessageMembers);
}
OrderedJson ToJson(const DeviceLogMessage& m) { return WriteMembers(m, kDeviceLogMessageMembers); }

// Gives only the JSON object; the Base64 step for the handshake header is left to the caller.
constexpr std::tuple kWebsocketClientInfoMembers{Member{"tenant", &WebsocketClientInfo::Tenant},
                                                 Member{"role", &WebsocketClientInfo::Role},
                                                 Member{"uuid", &WebsocketClientInfo::Uuid}};
Status FromJson(const Json& json, WebsocketClientInfo& out) {
  return ReadMembers(json, out, kWebsocketClientInfoMembers);
}
OrderedJson ToJson(const WebsocketClientInfo& m) {
  return WriteMembers(m, kWebsocketClientInfoMembers);
}

}  // namespace dz::protocol
