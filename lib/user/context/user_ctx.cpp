/*
 * Decides whether a privilege change is a known step down, and copies a protocol user record into
 * a UserCtx.
 */
#include "lib/user/context/user_ctx.h"

namespace dz::user_context {

bool IsPrivilegeLowering(std::string_view current, std::string_view next) {
  struct Pair {
    std::string_view from, to;
  };
  // Pairs match in this direction only; a pair not listed, such as two equal privileges, gives
  // false.
  static constexpr Pair kLowerings[] = {
      {kPrivilegeAdministrator, kPrivilegeSudo},
      {kPrivilegeAdministrator, kPrivilegeGeneral},
      {kPrivilegeSudo, kPrivilegeGeneral},
      {kPrivilegeLocalAdmin, kPrivilegeGeneral},
  };
  for (const Pair& p : kLowerings) {
    if (current == p.from && next == p.to) return true;
  }
  return false;
}

UserCtx FromUserInfo(const protocol::UserInfo& info) {
  // Designated initializers must follow the order in which UserCtx declares its fields; a field
  // left out here would take its default.
  return UserCtx{
      .UserID = info.UserID,
      .Username = info.Username,
      .DisplayName = info.DisplayName,
      .HashType = info.HashType,
      .HashMeta = info.HashMeta,
      .SrpVerifier = info.SrpVerifier,
      .SrpSalt = info.SrpSalt,
      .UserStatus = info.UserStatus,
      .UID = info.UID,
      .GID = info.GID,
      .TOTPKey = info.TOTPKey,
      .Privilege = info.Privilege,
      .Version = info.Version,
  };
}

}  // namespace dz::user_context
