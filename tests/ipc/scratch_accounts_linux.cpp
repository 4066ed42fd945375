/*
 * Gives the name check a throwaway system root holding seven accounts, so its verdicts do not
 * depend on the users of the machine running the tests.
 */
#include "lib/user/platform/platform.h"
#include "tests/ipc/scratch_accounts.h"
#include "tests/user/platform/account_fixture.h"

namespace dz::ipc::testing {

struct ScratchAccounts::Impl {
  dz::testing::ScratchRoot machine{dz::testing::AccountTable{
      .passwd = {"root:0:0:root", "daemon:1:1:daemon", "backup:34:34:backup",
                 "svc999:999:999:Service", "alice:1000:1000:Alice", "bob:1001:1001:Bob",
                 "nobody:65534:65534:nobody"},
      .expiry = {},
      .groups = {"root:0:", "users:100:"}}};
  // Declared after machine because its initializer reads machine.root(); it is also destroyed
  // first, while that root still exists.
  std::unique_ptr<user::UserInterface> accounts =
      user::platform::NewUserPlatform({.system_root = machine.root()});
};

ScratchAccounts::ScratchAccounts() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
ScratchAccounts::~ScratchAccounts() = default;

Status ScratchAccounts::CheckSignInName(std::string_view name) {
  return user::platform::CheckDirectoryUserName(*impl_->accounts, name);
}

std::vector<std::string> ScratchAccounts::BuiltinNames() { return {}; }

std::string ScratchAccounts::root() const { return impl_->machine.root(); }

}  // namespace dz::ipc::testing
