#include "lib/protocol/user_info.h"

namespace dz::protocol {

Status FromJson(const Json& json, UserInfo& out) {
  UserInfo info;
  JsonReader r(json);
  r.Field("id", info.UserID)
      .Field("username", info.Username)
      .Field("displayName", info.DisplayName)
      .Field("hashType", info.HashType)
      .Field("hashMeta", info.HashMeta)
      .Field("srpVerifier", info.SrpVerifier)
      .Field("srpSalt", info.SrpSalt)
      .Field("userStatus", info.UserStatus)
      .Field("uid", info.UID)
      .Field("gid", info.GID)
      .Field("totpKey", info.TOTPKey)
      .Field("privilege", info.Privilege)
      .Field("version", info.Version)
      .Field("license", info.License);
  if (!r.status()) return r.status();
  out = std::move(info);
  return Ok();
}

OrderedJson ToJson(const UserInfo& info) {
  OrderedJson j;
  j["id"] = info.UserID;
  j["username"] = info.Username;
  j["displayName"] = info.DisplayName;
  j["hashType"] = info.HashType;
  j["hashMeta"] = info.HashMeta;
  j["srpVerifier"] = info.SrpVerifier;
  j["srpSalt"] = info.SrpSalt;
  j["userStatus"] = info.UserStatus;
  j["uid"] = info.UID;
  j["gid"] = info.GID;
  j["totpKey"] = info.TOTPKey;
  j["privilege"] = info.Privilege;
  j["version"] = info.Version;
  j["license"] = info.License;
  return j;
}

}  // namespace dz::protocol
