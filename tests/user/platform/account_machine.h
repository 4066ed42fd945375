// One machine with local accounts, in the form the platform under test
// reads: on Linux a scratch root with account files and the real shadow
// tools, with sessions the test chooses; on Windows the in-memory account
// database behind the platform's call table (Wine lacks the real calls).
// The account operations table (account_operations_test.cpp) runs on
// either through this interface.

#ifndef DZ_TESTS_USER_PLATFORM_ACCOUNT_MACHINE_H_
#define DZ_TESTS_USER_PLATFORM_ACCOUNT_MACHINE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/user/user.h"

namespace dz::testing {

// Where the platform's rules differ, a case gives one expected value per
// system; this is the one that applies.
enum class Os { kLinux, kWindows };
Os MachineOs();
template <typename T>
T PerOs(T linux_value, T windows_value) {
  return MachineOs() == Os::kWindows ? windows_value : linux_value;
}

// A normal account of the table.
struct MachineAccount {
  std::string name;
  std::string full_name;
  bool enabled = true;
  bool admin = false;
};

class AccountMachine {
 public:
  virtual ~AccountMachine() = default;

  // The machine's own built-in and service accounts plus `accounts`.
  static std::unique_ptr<AccountMachine> New(const std::vector<MachineAccount>& accounts);

  // A platform on this machine (a new one per call).
  virtual std::unique_ptr<user::UserInterface> NewPlatform() = 0;
  // The machine's accounts that the platform never acts on.
  virtual std::vector<std::string> SystemNames() = 0;
  // Sessions as (session id, account name); the account must exist.
  virtual void SetSessions(const std::vector<std::pair<std::string, std::string>>& sessions) = 0;
  // The sessions ended so far, in order.
  virtual std::vector<std::string> Terminated() = 0;
  // Every sign-out fails from now on, as a broken session manager would.
  virtual void RefuseSignOut() = 0;
  // The users' group is gone from now on, so no account can be made a
  // general user.
  virtual void RemoveUsersGroup() = 0;
  // The whole account state, to show that nothing changed.
  virtual std::string All() = 0;
};

// The table most cases use: alice (administrator, "Alice A"), bob, bob-1,
// old ("Old"), carol (disabled, "Carol"), erin (administrator, "Erin").
inline std::vector<MachineAccount> StandardMachineAccounts() {
  return {{"alice", "Alice A", true, true}, {"bob", "", true, false},
          {"bob-1", "", true, false},       {"old", "Old", true, false},
          {"carol", "Carol", false, false}, {"erin", "Erin", true, true}};
}

}  // namespace dz::testing

#endif  // DZ_TESTS_USER_PLATFORM_ACCOUNT_MACHINE_H_
