// The Windows local accounts (NetUser*, NetLocalGroup*, groups by well-known
// SID) are not built yet: every account operation fails naming that gap, so
// nothing is taken for done on an account.

#include "lib/base/not_built_windows.h"
#include "lib/user/platform/platform.h"

namespace dz::user::platform {
namespace {

constexpr std::string_view kGap = "local accounts (NetUser, NetLocalGroup)";

class NotBuiltPlatform : public UserInterface {
 public:
  Status CheckAccountName(std::string_view) override { return gap(); }
  Status CleanupUserSetting(std::string_view) override { return gap(); }
  Status Create(const UserCtx&, std::string_view) override { return gap(); }
  Status ForceRename(std::string_view, std::string_view, std::string_view, int) override {
    return gap();
  }
  Result<std::string> GetDisplayName(std::string_view) override { return gap(); }
  Result<bool> GetEnabled(std::string_view) override { return gap(); }
  Result<std::string> GetPrivilege(std::string_view) override { return gap(); }
  Result<bool> IsExists(std::string_view) override { return gap(); }
  // Fails closed: with no account list, no name may be taken for a person's.
  Result<bool> IsSystemAccount(std::string_view) override { return gap(); }
  Result<bool> IsUserInAdminGroup(std::string_view) override { return gap(); }
  Result<std::vector<std::string>> List() override { return gap(); }
  Status Logout(std::string_view) override { return gap(); }
  Status LogoutWithoutCheck(std::string_view) override { return gap(); }
  Status Modify(const UserCtx&) override { return gap(); }
  Status Remove(const UserCtx&) override { return gap(); }
  Status Rename(std::string_view, std::string_view) override { return gap(); }
  bool SameUsername(std::string_view a, std::string_view b) override {
    return user::SameUsername(a, b);
  }
  Status SetDisplayName(std::string_view, std::string_view) override { return gap(); }
  Status SetEnabled(std::string_view, bool) override { return gap(); }
  Status SetPrivilege(std::string_view, std::string_view) override { return gap(); }

 private:
  static std::unexpected<Error> gap() { return Fail(NotBuiltForWindows(kGap)); }
};

}  // namespace

std::unique_ptr<UserInterface> NewUserPlatform(Options) {
  return std::make_unique<NotBuiltPlatform>();
}

std::string_view BuiltinAdministrator() { return "Administrator"; }

}  // namespace dz::user::platform
