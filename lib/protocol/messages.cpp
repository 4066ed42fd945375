#include "lib/protocol/messages.h"

#include <utility>

namespace dz::protocol {
namespace {

// Reads a list of records under `key`; anything but an array (or absent/null)
// fails, and so does any element that fails its own reader.
template <typename T>
Status ReadRecords(const Json& object, std::string_view key, std::vector<T>& out) {
  const Json* list = FindField(object, key);
  if (list == nullptr || list->is_null()) return Ok();
  if (!list->is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into field {}", list->type_name(), key));
  }
  std::vector<T> records;
  records.reserve(list->size());
  for (const Json& element : *list) {
    T record;
    if (auto st = FromJson(element, record); !st) return st;
    records.push_back(std::move(record));
  }
  out = std::move(records);
  return Ok();
}

template <typename T>
OrderedJson WriteRecords(const std::vector<T>& records) {
  OrderedJson list = OrderedJson::array();
  for (const T& record : records) list.push_back(ToJson(record));
  return list;
}

// Reads into a copy and commits only when every field was good.
template <typename T, typename ReadFields>
Status ReadRecord(const Json& json, T& out, ReadFields read_fields) {
  T record;
  JsonReader r(json);
  read_fields(r, record);
  if (!r.status()) return r.status();
  out = std::move(record);
  return Ok();
}

}  // namespace

Status FromJson(const Json& json, DeviceStatusMessage& out) {
  return ReadRecord(json, out,
                    [](JsonReader& r, DeviceStatusMessage& m) { r.Field("status", m.Status); });
}
OrderedJson ToJson(const DeviceStatusMessage& m) {
  OrderedJson j;
  j["status"] = m.Status;
  return j;
}

Status FromJson(const Json& json, DeviceMetaKeyMessage& out) {
  return ReadRecord(json, out,
                    [](JsonReader& r, DeviceMetaKeyMessage& m) { r.Field("key", m.Key); });
}
OrderedJson ToJson(const DeviceMetaKeyMessage& m) {
  OrderedJson j;
  j["key"] = m.Key;
  return j;
}

Status FromJson(const Json& json, NotifyDeviceMessage& out) {
  return ReadRecord(json, out,
                    [](JsonReader& r, NotifyDeviceMessage& m) { r.Field("action", m.Action); });
}
OrderedJson ToJson(const NotifyDeviceMessage& m) {
  OrderedJson j;
  j["action"] = m.Action;
  return j;
}

Status FromJson(const Json& json, ErrorMessage& out) {
  return ReadRecord(json, out, [](JsonReader& r, ErrorMessage& m) {
    r.Field("code", m.Code).Field("message", m.Message).Field("timestamp", m.Timestamp);
  });
}
OrderedJson ToJson(const ErrorMessage& m) {
  OrderedJson j;
  j["code"] = m.Code;
  j["message"] = m.Message;
  j["timestamp"] = m.Timestamp;
  return j;
}

Status FromJson(const Json& json, DeviceUpgrade& out) {
  return ReadRecord(json, out, [](JsonReader& r, DeviceUpgrade& m) {
    r.Field("major", m.Major)
        .Field("minor", m.Minor)
        .Field("hotfix", m.Hotfix)
        .Field("build_number", m.BuildNumber)
        .Field("url", m.Url)
        .Field("checksum", m.Checksum);
  });
}
OrderedJson ToJson(const DeviceUpgrade& m) {
  OrderedJson j;
  j["major"] = m.Major;
  j["minor"] = m.Minor;
  j["hotfix"] = m.Hotfix;
  j["build_number"] = m.BuildNumber;
  j["url"] = m.Url;
  j["checksum"] = m.Checksum;
  return j;
}

Status FromJson(const Json& json, CommandMessage& out) {
  return ReadRecord(json, out, [](JsonReader& r, CommandMessage& m) {
    r.Field("uuid", m.Uuid)
        .Field("script", m.Script)
        .Field("action", m.Action)
        .Field("timestamp", m.Timestamp);
  });
}
OrderedJson ToJson(const CommandMessage& m) {
  OrderedJson j;
  j["uuid"] = m.Uuid;
  j["script"] = m.Script;
  j["action"] = m.Action;
  j["timestamp"] = m.Timestamp;
  return j;
}

Status FromJson(const Json& json, UserInfos& out) {
  UserInfos infos;
  JsonReader r(json);
  r.Field("notFound", infos.NotFound).Field("forbidden", infos.Forbidden);
  r.Field("idType", infos.IdType);
  if (!r.status()) return r.status();
  if (auto st = ReadRecords(json, "users", infos.Users); !st) return st;
  out = std::move(infos);
  return Ok();
}
OrderedJson ToJson(const UserInfos& m) {
  OrderedJson j;
  j["notFound"] = m.NotFound;
  j["forbidden"] = m.Forbidden;
  j["users"] = WriteRecords(m.Users);
  j["idType"] = m.IdType;
  return j;
}

Status FromJson(const Json& json, UserChangeMessage& out) {
  return ReadRecord(json, out, [](JsonReader& r, UserChangeMessage& m) {
    r.Field("id", m.UserID)
        .Field("username", m.Username)
        .Field("event", m.Event)
        .Field("meta", m.Meta)
        .Field("version", m.Version);
  });
}
OrderedJson ToJson(const UserChangeMessage& m) {
  OrderedJson j;
  j["id"] = m.UserID;
  j["username"] = m.Username;
  j["event"] = m.Event;
  j["meta"] = m.Meta;
  j["version"] = m.Version;
  return j;
}

Status FromJson(const Json& json, GroupChangeMessage& out) {
  return ReadRecord(json, out, [](JsonReader& r, GroupChangeMessage& m) {
    r.Field("event", m.Event).Field("meta", m.Meta).Field("version", m.Version);
  });
}
OrderedJson ToJson(const GroupChangeMessage& m) {
  OrderedJson j;
  j["event"] = m.Event;
  j["meta"] = m.Meta;
  j["version"] = m.Version;
  return j;
}

Status FromJson(const Json& json, LicenseChangedMessage& out) {
  return ReadRecord(json, out, [](JsonReader& r, LicenseChangedMessage& m) {
    r.Field("assigned_list", m.AssignedList).Field("unassigned_list", m.UnassignedList);
  });
}
OrderedJson ToJson(const LicenseChangedMessage& m) {
  OrderedJson j;
  j["assigned_list"] = m.AssignedList;
  j["unassigned_list"] = m.UnassignedList;
  return j;
}

Status FromJson(const Json& json, GetDeviceMetaKey& out) {
  return ReadRecord(json, out, [](JsonReader&, GetDeviceMetaKey&) {});
}
OrderedJson ToJson(const GetDeviceMetaKey&) { return OrderedJson::object(); }

Status FromJson(const Json& json, GetDeviceStatus& out) {
  return ReadRecord(json, out, [](JsonReader&, GetDeviceStatus&) {});
}
OrderedJson ToJson(const GetDeviceStatus&) { return OrderedJson::object(); }

Status FromJson(const Json& json, SystemInfo& out) {
  return ReadRecord(json, out, [](JsonReader& r, SystemInfo& m) {
    r.Field("platform", m.Platform)
        .Field("hostname", m.Hostname)
        .Field("agentVersion", m.AgentVersion)
        .Field("agentApiVersion", m.AgentApiVersion)
        .Field("cpuBrand", m.CpuBrand)
        .Field("cpuPhysicalCores", m.CpuPhysicalCores)
        .Field("cpuLogicalCores", m.CpuLogicalCores)
        .Field("memory", m.Memory)
        .Field("uuid", m.Uuid)
        .Field("serialNumber", m.SerialNumber)
        .Field("os", m.Os)
        .Field("osVersion", m.OsVersion)
        .Field("arch", m.Arch);
  });
}
OrderedJson ToJson(const SystemInfo& m) {
  OrderedJson j;
  j["platform"] = m.Platform;
  j["hostname"] = m.Hostname;
  j["agentVersion"] = m.AgentVersion;
  j["agentApiVersion"] = m.AgentApiVersion;
  j["cpuBrand"] = m.CpuBrand;
  j["cpuPhysicalCores"] = m.CpuPhysicalCores;
  j["cpuLogicalCores"] = m.CpuLogicalCores;
  j["memory"] = m.Memory;
  j["uuid"] = m.Uuid;
  j["serialNumber"] = m.SerialNumber;
  j["os"] = m.Os;
  j["osVersion"] = m.OsVersion;
  j["arch"] = m.Arch;
  return j;
}

Status FromJson(const Json& json, SystemStatus& out) {
  return ReadRecord(json, out, [](JsonReader& r, SystemStatus& m) {
    r.Field("uptime", m.Uptime)
        .Field("storageTotal", m.StorageTotal)
        .Field("storageUsage", m.StorageUsage)
        .Field("diskEncrypted", m.DiskEncrypted)
        .Field("primaryIp", m.PrimaryIp);
  });
}
OrderedJson ToJson(const SystemStatus& m) {
  OrderedJson j;
  j["uptime"] = m.Uptime;
  j["storageTotal"] = m.StorageTotal;
  j["storageUsage"] = m.StorageUsage;
  j["diskEncrypted"] = m.DiskEncrypted;
  j["primaryIp"] = m.PrimaryIp;
  return j;
}

Status FromJson(const Json& json, GetSingleUser& out) {
  return ReadRecord(json, out, [](JsonReader& r, GetSingleUser& m) {
    r.Field("id", m.Id).Field("version", m.Version);
  });
}
OrderedJson ToJson(const GetSingleUser& m) {
  OrderedJson j;
  j["id"] = m.Id;
  j["version"] = m.Version;
  return j;
}

Status FromJson(const Json& json, GetUsers& out) {
  GetUsers request;
  JsonReader r(json);
  r.Field("idType", request.IdType);
  if (!r.status()) return r.status();
  if (auto st = ReadRecords(json, "users", request.Users); !st) return st;
  out = std::move(request);
  return Ok();
}
OrderedJson ToJson(const GetUsers& m) {
  OrderedJson j;
  j["users"] = WriteRecords(m.Users);
  j["idType"] = m.IdType;
  return j;
}

Status FromJson(const Json& json, ActivityMessage& out) {
  return ReadRecord(json, out, [](JsonReader& r, ActivityMessage& m) {
    r.Field("level", m.Level)
        .Field("timestamp", m.Timestamp)
        .Field("actor", m.Actor)
        .Field("event", m.Event);
  });
}
OrderedJson ToJson(const ActivityMessage& m) {
  OrderedJson j;
  j["level"] = m.Level;
  j["timestamp"] = m.Timestamp;
  j["actor"] = m.Actor;
  j["event"] = m.Event;
  return j;
}

Status FromJson(const Json& json, std::vector<ActivityMessage>& out) {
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
OrderedJson ToJson(const std::vector<ActivityMessage>& records) { return WriteRecords(records); }

Status FromJson(const Json& json, DeviceLogMessage& out) {
  return ReadRecord(json, out, [](JsonReader& r, DeviceLogMessage& m) {
    r.Field("file", m.File).Field("logs", m.Logs);
  });
}
OrderedJson ToJson(const DeviceLogMessage& m) {
  OrderedJson j;
  j["file"] = m.File;
  j["logs"] = m.Logs;
  return j;
}

Status FromJson(const Json& json, WebsocketClientInfo& out) {
  return ReadRecord(json, out, [](JsonReader& r, WebsocketClientInfo& m) {
    r.Field("tenant", m.Tenant).Field("role", m.Role).Field("uuid", m.Uuid);
  });
}
OrderedJson ToJson(const WebsocketClientInfo& m) {
  OrderedJson j;
  j["tenant"] = m.Tenant;
  j["role"] = m.Role;
  j["uuid"] = m.Uuid;
  return j;
}

}  // namespace dz::protocol
