// UserCtx: the local record of one directory user, and the small vocabularies
// that travel with it (user-status words, privilege words, identifier kinds).
//
// Every word is compared exactly (case-sensitive, whole text). UserCtx prints
// (fmt "{}") with its secret fields masked, so it is safe in logs and errors.
//
// Thread safety: plain values and pure functions.

#ifndef DZ_USER_CONTEXT_USER_CTX_H_
#define DZ_USER_CONTEXT_USER_CTX_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/protocol/user_info.h"

namespace dz::user_context {

// User-status words. Any other text (an empty one too) is an unknown status:
// enabled, but not active.
inline constexpr std::string_view kStatusActive = "Active";
inline constexpr std::string_view kStatusDisabled = "Disabled";
inline constexpr std::string_view kStatusStaged = "Staged";
inline constexpr std::string_view kStatusPasswordPending = "PasswordPending";
inline constexpr std::string_view kStatusPasswordExpired = "PasswordExpired";

// Privilege words. Only "administrator" puts an account into the local
// administrators' group; every other text means an ordinary member.
inline constexpr std::string_view kPrivilegeAdministrator = "administrator";
inline constexpr std::string_view kPrivilegeSudo = "sudo";
inline constexpr std::string_view kPrivilegeGeneral = "general";
inline constexpr std::string_view kPrivilegeLocalAdmin = "local_admin";

// True for exactly the four changes that lower a user's rights and so force a
// sign-out first: administrator->sudo, administrator->general, sudo->general,
// local_admin->general.
bool IsPrivilegeLowering(std::string_view current, std::string_view next);

// Identifier kinds of directory answers and user queries ("idType").
inline constexpr std::string_view kIdTypeID = "ID";
inline constexpr std::string_view kIdTypeUsername = "Username";

// The agent's own service account: never synchronised, never signed in, and
// the account granted access to the verifier database.
inline constexpr std::string_view kServiceAccount = "duzezaverorur";

// One directory user as this machine keeps it. Copied by value everywhere.
// Rows of the verifier database hold these fields in this order.
struct UserCtx {
  std::string UserID{};       // opaque, compared byte for byte
  std::string Username{};     // sign-in and local account name
  std::string DisplayName{};  // the account's full name
  std::string HashType{};     // passed through to the sign-in component
  std::string HashMeta{};     // passed through to the sign-in component
  std::string SrpVerifier{};  // plain hexadecimal
  std::string SrpSalt{};      // plain hexadecimal
  std::string UserStatus{};   // a user-status word
  int64_t UID = 0;
  int64_t GID = 0;
  std::string TOTPKey{};
  std::string Privilege{};  // a privilege word
  int64_t Version = 0;      // the directory's version of this record

  // True unless UserStatus is exactly "Disabled".
  bool IsEnabled() const { return UserStatus != kStatusDisabled; }

  bool operator==(const UserCtx&) const = default;
};

// Copies the thirteen shared fields; License is dropped.
UserCtx FromUserInfo(const protocol::UserInfo& info);

// "******": what logs show instead of a secret.
inline constexpr std::string_view kMasked = "******";

}  // namespace dz::user_context

// {UserID Username DisplayName ****** ****** ****** ****** UserStatus UID GID
// ****** Privilege Version}: the hash parameters, the SRP values and the TOTP
// key never reach a log.
template <>
struct fmt::formatter<dz::user_context::UserCtx> : fmt::formatter<std::string_view> {
  auto format(const dz::user_context::UserCtx& u, format_context& ctx) const {
    constexpr std::string_view m = dz::user_context::kMasked;
    return fmt::format_to(ctx.out(), "{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", u.UserID,
                          u.Username, u.DisplayName, m, m, m, m, u.UserStatus, u.UID, u.GID, m,
                          u.Privilege, u.Version);
  }
};

#endif  // DZ_USER_CONTEXT_USER_CTX_H_
