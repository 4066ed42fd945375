/*
 * Decides which outside names the agent may act on, and builds the larger account operations from
 * the primitives each platform supplies. Create and Modify run their steps in order and return the
 * first failure; steps already done are not undone. GetUserInterface builds the one platform
 * object the process shares.
 */
#include "lib/user/platform/platform.h"
#include "lib/base/path.h"
#include "lib/logger/components.h"

#include <filesystem>

#include "lib/user/platform/platform_base.h"
#include "lib/user/platform/platform_log.h"
#include "lib/utils/data_folder.h"

namespace dz::user::platform {

DZ_PACKAGE_LOGGER(Log, "lib_user_platform")

namespace {

constexpr std::string_view kGuest = "guest";

// Wraps the sentinel, so a caller can tell a refused name from a failed look-up and still read the
// reason.
Error refused(std::string_view name, std::string_view why) {
  return Wrapf(ErrNameRefused(), "'{}' {}", name, why);
}

}  // namespace

const Error& ErrNameRefused() {
  static const Error err = Error::Sentinel("name refused");
  return err;
}

bool IsExcludedName(std::string_view name) {
  return SameUsername(name, kGuest) || SameUsername(name, user_context::kServiceAccount);
}

// The text checks come first; the account database is read only for a name that passes them.
Status CheckDirectoryUserName(UserInterface& users, std::string_view name) {
  if (IsExcludedName(name)) {
    return Fail(refused(name, "is the guest or the agent's own account, never acted on"));
  }
  // Either part would make the name another machine's or a domain's
  // account to whatever reads it next (DOMAIN\name, name@domain).
  if (name.find_first_of("\\@") != std::string_view::npos) {
    return Fail(refused(name, "carries a domain, machine or UPN part"));
  }
  if (Status valid = users.CheckAccountName(name); !valid) {
    return Fail(Wrapf(ErrNameRefused(), "{}", valid.error()));
  }
  auto system = users.IsSystemAccount(name);
  if (!system) {
    // Not wrapped in ErrNameRefused: the accounts could not be read, so nothing is known about the
    // name.
    return Fail(Wrapf(system.error(), "check local account '{}' ({})", name, system.error()));
  }
  if (*system) return Fail(refused(name, "is a system account of this machine"));
  return Ok();
}

Status PlatformBase::Create(const UserCtx& user, std::string_view password) {
  LOG_INFO(Log(), "Add user '{}'", user.Username);
  if (Status st = CheckAccountNameLogged(user.Username); !st) return st;
  if (Status st = AddAccount(user.Username, password); !st) return st;
  // An empty full name is skipped here, whereas Modify passes it on to SetDisplayName.
  if (!user.DisplayName.empty()) {
    if (Status st = SetDisplayName(user.Username, user.DisplayName); !st) return st;
  }
  return SetPrivilege(user.Username, user.Privilege);
}

Status PlatformBase::ForceRename(std::string_view old_name, std::string_view new_name,
                                 std::string_view pattern, int max_count) {
  return user::ForceRename(*this, old_name, new_name, pattern, max_count);
}

Result<bool> PlatformBase::IsUserInAdminGroup(std::string_view name) {
  auto privilege = GetPrivilege(name);
  if (!privilege) return Fail(privilege.error());
  return *privilege != user_context::kPrivilegeGeneral;
}

Status PlatformBase::LogoutWithoutCheck(std::string_view name) { return Logout(name); }

Status PlatformBase::Modify(const UserCtx& user) {
  LOG_INFO(Log(), "Modify user '{}'", user.Username);
  if (Status st = SetDisplayName(user.Username, user.DisplayName); !st) return st;
  if (Status st = SetPrivilege(user.Username, user.Privilege); !st) return st;
  // Only the status "Disabled" disables the account; "Staged" or an unknown word enables it.
  return SetEnabled(user.Username, user.IsEnabled());
}

bool PlatformBase::SameUsername(std::string_view a, std::string_view b) {
  // The namespace qualifier is needed: the bare name would find this member, which would call
  // itself without end.
  return user::SameUsername(a, b);
}

Status PlatformBase::CheckAccountNameLogged(std::string_view name) {
  Status st = CheckAccountName(name);
  if (!st) LOG_ERROR(Log(), "{}", st.error());
  return st;
}

Error NoAccount(std::string_view name) { return Errorf("user '{}' is not a local account", name); }

UserInterface& GetUserInterface() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static std::unique_ptr<UserInterface> instance = [] {
    Options options;
    options.system_root = utils::SystemRoot();
    std::error_code ec;
    // Compares the folders themselves, not their spelling, so "/." counts as "/". On an error the
    // result is false and `sessions` stays null, which makes Logout on Linux answer that the user
    // is already logged out.
    if (std::filesystem::equivalent(PathFromUtf8(options.system_root), PathFromUtf8("/"), ec)) {
      options.sessions = NewSystemSessions();
    }
    return NewUserPlatform(std::move(options));
  }();
  return *instance;
}

}  // namespace dz::user::platform
