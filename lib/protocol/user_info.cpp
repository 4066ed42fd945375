/*
 * Converts one directory user to and from JSON through a single table. ReadRecords and
 * WriteRecords call these two functions for each element of the "users" list in a UserInfos
 * answer.
 */
#include "lib/protocol/user_info.h"

#include <tuple>

#include "lib/protocol/members.h"

namespace dz::protocol {

namespace {

// The order here is the key order on the wire. UserID, UID and GID travel as "id", "uid" and
// "gid", so "id" and "uid" are different fields: the first is a string, the second an integer. A
// missing "license" reads as false.
constexpr std::tuple kUserInfoMembers{Member{"id", &UserInfo::UserID},
                                      Member{"username", &UserInfo::Username},
                                      Member{"displayName", &UserInfo::DisplayName},
                                      Member{"hashType", &UserInfo::HashType},
                                      Member{"hashMeta", &UserInfo::HashMeta},
                                      Member{"srpVerifier", &UserInfo::SrpVerifier},
                                      Member{"srpSalt", &UserInfo::SrpSalt},
                                      Member{"userStatus", &UserInfo::UserStatus},
                                      Member{"uid", &UserInfo::UID},
                                      Member{"gid", &UserInfo::GID},
                                      Member{"totpKey", &UserInfo::TOTPKey},
                                      Member{"privilege", &UserInfo::Privilege},
                                      Member{"version", &UserInfo::Version},
                                      Member{"license", &UserInfo::License}};

}  // namespace

Status FromJson(const Json& json, UserInfo& out) {
  return ReadMembers(json, out, kUserInfoMembers);
}
OrderedJson ToJson(const UserInfo& info) { return WriteMembers(info, kUserInfoMembers); }

}  // namespace dz::protocol
