// The Windows machine of account_machine.h: the in-memory account database
// behind the platform's call table, with the machine's built-in accounts.

#include <map>

#include <fmt/format.h>

#include "lib/user/platform/platform.h"
#include "tests/support/fakes/user_fake_windows.h"
#include "tests/user/platform/account_machine.h"

namespace dz::testing {

namespace {

class WindowsMachine : public AccountMachine {
 public:
  explicit WindowsMachine(const std::vector<MachineAccount>& accounts) {
    db_.AddBuiltinAccounts();
    for (const MachineAccount& a : accounts) {
      db_.AddUser(MakeFakeUser(a.name, a.full_name, !a.enabled, 0,
                               {a.admin ? db_.admins_group : db_.users_group}));
    }
  }

  std::unique_ptr<user::UserInterface> NewPlatform() override {
    return user::platform::NewUserPlatform({});
  }
  std::vector<std::string> SystemNames() override {
    return {"Administrator", "administrator", "Guest", "DefaultAccount", "WDAGUtilityAccount"};
  }
  void SetSessions(const std::vector<std::pair<std::string, std::string>>& sessions) override {
    auto lock = db_.Lock();
    db_.sessions.clear();
    for (const auto& [id, name] : sessions) db_.sessions.push_back({idOf(id), name});
  }
  std::vector<std::string> Terminated() override {
    auto lock = db_.Lock();
    std::vector<std::string> out;
    for (DWORD id : db_.logged_off) out.push_back(ids_.at(id));
    return out;
  }
  void RefuseSignOut() override {
    auto lock = db_.Lock();
    db_.refuse_logoff = true;
  }
  // The platform keeps the group's name it read when it was made; the
  // database answers to that name no more.
  void RemoveUsersGroup() override {
    auto lock = db_.Lock();
    db_.users_group = "Users (removed)";
  }
  std::string All() override { return db_.Dump(); }

 private:
  // WTS sessions are numbers; the table names them.
  DWORD idOf(const std::string& name) {
    for (const auto& [id, n] : ids_)
      if (n == name) return id;
    DWORD id = static_cast<DWORD>(ids_.size() + 1);
    ids_[id] = name;
    return id;
  }

  FakeAccountDb db_;
  ScopedAccountFake fake_{db_};
  std::map<DWORD, std::string> ids_;
};

}  // namespace

Os MachineOs() { return Os::kWindows; }

std::unique_ptr<AccountMachine> AccountMachine::New(const std::vector<MachineAccount>& accounts) {
  return std::make_unique<WindowsMachine>(accounts);
}

}  // namespace dz::testing
