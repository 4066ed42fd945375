// The directory's user records, as they travel on the "user" channel.
//
// Reading follows the JSON rules of every incoming record (exact key, then
// case-insensitive; unknown keys ignored; a wrong type fails the record);
// writing keeps the key order below.
//
// Thread safety: plain values and functions.

#ifndef DZ_PROTOCOL_USER_INFO_H_
#define DZ_PROTOCOL_USER_INFO_H_

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/base/json.h"

namespace dz::protocol {

// One directory user. The local record built from it is user_context::UserCtx,
// which keeps the first thirteen fields and drops License.
struct UserInfo {
  std::string UserID{};       // "id"
  std::string Username{};     // "username"
  std::string DisplayName{};  // "displayName"
  std::string HashType{};     // "hashType"
  std::string HashMeta{};     // "hashMeta"
  std::string SrpVerifier{};  // "srpVerifier"
  std::string SrpSalt{};      // "srpSalt"
  std::string UserStatus{};   // "userStatus"
  int64_t UID = 0;            // "uid"
  int64_t GID = 0;            // "gid"
  std::string TOTPKey{};      // "totpKey"
  std::string Privilege{};    // "privilege"
  int64_t Version = 0;        // "version"
  bool License = false;       // "license"

  bool operator==(const UserInfo&) const = default;
};

Status FromJson(const Json& json, UserInfo& out);
OrderedJson ToJson(const UserInfo& info);

}  // namespace dz::protocol

#endif  // DZ_PROTOCOL_USER_INFO_H_
