#include <array>

#include "lib/user/user.h"
#include "tests/ipc/scratch_accounts.h"

namespace dz::ipc::testing {

struct ScratchAccounts::Impl {};

ScratchAccounts::ScratchAccounts() = default;
ScratchAccounts::~ScratchAccounts() = default;

Result<bool> ScratchAccounts::IsSystemAccount(std::string_view name) {
  static constexpr std::array<std::string_view, 4> kSystem = {"root", "daemon", "svc999", "nobody"};
  for (std::string_view s : kSystem)
    if (user::SameUsername(s, name)) return true;
  return false;
}

std::string ScratchAccounts::root() const { return {}; }

}  // namespace dz::ipc::testing
