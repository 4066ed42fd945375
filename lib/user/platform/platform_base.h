// PlatformBase: the account logic both platforms share, on top of the
// system calls each platform file makes.
//
// A platform derives from it and implements only what needs the system: the
// reads, the creation, renaming and removal of an account, its full name,
// privilege and enabled state, its sessions and its name rule. What is built
// from those calls (the order a modification applies its parts in, whether
// an account is an administrator, the conflict rename) lives here, once, so
// the platforms cannot drift apart on it.
//
// Thread safety: as UserInterface; the base keeps no state.

#ifndef DZ_USER_PLATFORM_PLATFORM_BASE_H_
#define DZ_USER_PLATFORM_PLATFORM_BASE_H_

#include <string_view>

#include "lib/base/error.h"
#include "lib/user/user.h"

namespace dz::user::platform {

class PlatformBase : public UserInterface {
 public:
  // Neither platform keeps per-account settings of its own to clean up.
  Status CleanupUserSetting(std::string_view) override { return Ok(); }
  // A name CheckAccountName refuses is refused with an error line; then the
  // account is added (AddAccount), then its full name, when there is one,
  // and its privilege are set.
  Status Create(const UserCtx& user, std::string_view password) final;
  // user::ForceRename over this platform's Rename and Logout.
  Status ForceRename(std::string_view old_name, std::string_view new_name, std::string_view pattern,
                     int max_count) final;
  // Any privilege but "general" is the administrators'.
  Result<bool> IsUserInAdminGroup(std::string_view name) final;
  // Logout: the platform's Logout already checks the account itself.
  Status LogoutWithoutCheck(std::string_view name) final;
  // Full name, then privilege, then enabled state, each only once the one
  // before has succeeded: a failure leaves the later parts as they were.
  Status Modify(const UserCtx& user) final;
  bool SameUsername(std::string_view a, std::string_view b) final;

 protected:
  // The system call that adds the account `name`, whose name has passed
  // CheckAccountName.
  virtual Status AddAccount(std::string_view name, std::string_view password) = 0;

  // CheckAccountName, with an error line when the name is refused: for the
  // names an operation is about to give an account or act on.
  Status CheckAccountNameLogged(std::string_view name);
};

// The error of an operation on a name that is no account the platform acts
// on: "user '<name>' is not a local account".
Error NoAccount(std::string_view name);

}  // namespace dz::user::platform

#endif  // DZ_USER_PLATFORM_PLATFORM_BASE_H_
