// The Linux machine of account_machine.h: a scratch root for the real
// shadow tools, and sessions by user id.

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "tests/user/platform/account_fixture.h"
#include "tests/user/platform/account_machine.h"

namespace dz::testing {

namespace {

// An account's place in the constructor's list fixes its uid: 1000 plus its index, once in the
// account files (table) and once in uids_. The two must agree, or a session set for one name would
// belong to another account. For the standard table alice is 1000, bob 1001 and erin 1005.
class LinuxMachine : public AccountMachine {
 public:
  explicit LinuxMachine(const std::vector<MachineAccount>& accounts)
      : root_(table(accounts)), sessions_(std::make_shared<FakeSessions>()) {
    for (size_t i = 0; i < accounts.size(); ++i) uids_.emplace_back(accounts[i].name, 1000 + i);
  }

  std::unique_ptr<user::UserInterface> NewPlatform() override {
    // Platforms made here share one root and one session source, so a change made through one can
    // be read through the next.
    return user::platform::NewUserPlatform({.system_root = root_.root(), .sessions = sessions_});
  }
  // "ROOT" has no passwd line of its own; it checks that another letter case still reaches root.
  std::vector<std::string> SystemNames() override { return {"root", "svc", "ROOT", "nobody"}; }
  void SetSessions(const std::vector<std::pair<std::string, std::string>>& sessions) override {
    // The fields are touched directly, so the lock is taken here. Terminated() takes the same
    // non-recursive mutex itself and must not be called while it is held.
    std::lock_guard lock(sessions_->mu_);
    sessions_->sessions.clear();
    for (const auto& [id, name] : sessions) sessions_->sessions.push_back({id, uidOf(name)});
  }
  std::vector<std::string> Terminated() override { return sessions_->Terminated(); }
  void RefuseSignOut() override {
    std::lock_guard lock(sessions_->mu_);
    sessions_->refuse_terminate = true;
  }
  void RemoveUsersGroup() override {
    std::string kept;
    std::string text = root_.Read("group");
    for (size_t pos = 0, end = 0; pos < text.size(); pos = end + 1) {
      // Without a final newline find gives npos; the minimum turns that into the text's size, so
      // pos = end + 1 ends the loop.
      end = std::min(text.find('\n', pos), text.size());
      std::string line = text.substr(pos, end - pos);
      if (!line.starts_with("users:")) kept += line + "\n";
    }
    WriteText(std::filesystem::path(root_.root()) / "etc/group", kept);
  }
  std::string All() override { return root_.All(); }

 private:
  // root and a service account (999) are the system's; erin is an
  // administrator through her primary group, alice through sudo's list.
  static AccountTable table(const std::vector<MachineAccount>& accounts) {
    AccountTable t{.passwd = {"root:0:0:root", "svc:999:999:Service"},
                   .expiry = {{"svc", "1"}},
                   .groups = {"root:0:", "svc:999:"}};
    std::string sudo = "sudo:27:svc", users = "users:100:root";
    t.passwd.push_back("nobody:65534:65534:nobody");
    for (size_t i = 0; i < accounts.size(); ++i) {
      const MachineAccount& a = accounts[i];
      size_t uid = 1000 + i;
      bool primary_admin = a.admin && a.name == "erin";
      // Inserting before the last element keeps nobody at the end and the accounts in the caller's
      // order. Erin's line becomes "erin:1005:27:Erin", with sudo's gid 27 in place of her uid.
      t.passwd.insert(t.passwd.end() - 1, fmt::format("{}:{}:{}:{}", a.name, uid,
                                                      primary_admin ? 27 : uid, a.full_name));
      if (!a.enabled) t.expiry.emplace_back(a.name, "1");
      if (a.admin && !primary_admin) sudo += "," + a.name;
      if (!a.admin) users += "," + a.name;
      t.groups.push_back(fmt::format("{}:{}:", a.name, uid));
    }
    t.groups.push_back(sudo);
    t.groups.push_back(users);
    return t;
  }
  int64_t uidOf(const std::string& name) {
    // The system accounts are not in uids_, which holds the caller's accounts only.
    if (name == "root") return 0;
    if (name == "svc") return 999;
    for (const auto& [n, uid] : uids_)
      if (n == name) return static_cast<int64_t>(uid);
    // No account in the files has this uid, so a session of an unknown name belongs to nobody.
    return -1;
  }

  ScratchRoot root_;
  std::shared_ptr<FakeSessions> sessions_;
  std::vector<std::pair<std::string, size_t>> uids_;
};

}  // namespace

Os MachineOs() { return Os::kLinux; }

std::unique_ptr<AccountMachine> AccountMachine::New(const std::vector<MachineAccount>& accounts) {
  return std::make_unique<LinuxMachine>(accounts);
}

}  // namespace dz::testing
