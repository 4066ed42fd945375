// The account operations on the machine's own platform, one table for both
// systems: Linux over the real shadow tools on a scratch root, Windows over
// the in-memory account database behind its call table. Where the systems'
// rules differ, a case names both expected values (PerOs).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "lib/user/platform/platform.h"
#include "tests/user/platform/account_machine.h"

namespace dz::user::platform {
namespace {

using testing::AccountMachine;
using testing::PerOs;
using testing::StandardMachineAccounts;

class AccountOperationsTest : public ::testing::Test {
 protected:
  std::unique_ptr<AccountMachine> machine_ = AccountMachine::New(StandardMachineAccounts());
  std::unique_ptr<UserInterface> users_ = machine_->NewPlatform();
};

TEST_F(AccountOperationsTest, ListsNormalAccountsOnlyDisabledIncluded) {
  auto names = users_->List();
  ASSERT_TRUE(names.has_value()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"alice", "bob", "bob-1", "old", "carol", "erin"}));
}

TEST_F(AccountOperationsTest, ReadsEveryAccountOfTheTable) {
  struct Case {
    std::string name;
    bool exists = false, enabled = false;
    std::string privilege = {}, display = {};
  };
  std::vector<Case> cases = {
      {"alice", true, true, "administrator", "Alice A"},
      {"ALICE", true, true, "administrator", "Alice A"},  // letter case ignored
      {"bob", true, true, "general", ""},
      {"carol", true, false, "general", "Carol"},
      {"erin", true, true, "administrator", "Erin"},
      {"mallory", false},
  };
  for (const std::string& name : machine_->SystemNames()) cases.push_back({name, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = users_->IsExists(c.name);
    ASSERT_TRUE(exists.has_value()) << exists.error().message();
    EXPECT_EQ(*exists, c.exists);
    if (!c.exists) {
      EXPECT_FALSE(users_->GetEnabled(c.name).has_value());
      EXPECT_FALSE(users_->GetPrivilege(c.name).has_value());
      continue;
    }
    EXPECT_EQ(users_->GetEnabled(c.name).value(), c.enabled);
    EXPECT_EQ(users_->GetPrivilege(c.name).value(), c.privilege);
    EXPECT_EQ(users_->IsUserInAdminGroup(c.name).value(), c.privilege == "administrator");
    EXPECT_EQ(users_->GetDisplayName(c.name).value(), c.display);
    EXPECT_FALSE(users_->IsSystemAccount(c.name).value());
  }
  for (const std::string& name : machine_->SystemNames()) {
    EXPECT_TRUE(users_->IsSystemAccount(name).value()) << name;
  }
}

TEST_F(AccountOperationsTest, DisablesAndEnables) {
  ASSERT_TRUE(users_->SetEnabled("carol", true).has_value());
  EXPECT_TRUE(users_->GetEnabled("carol").value());
  ASSERT_TRUE(users_->SetEnabled("alice", false).has_value());
  EXPECT_FALSE(users_->GetEnabled("alice").value());
  // The state is the account's, not the platform object's.
  EXPECT_FALSE(machine_->NewPlatform()->GetEnabled("alice").value());
  EXPECT_EQ(users_->GetPrivilege("alice").value(), "administrator");
}

TEST_F(AccountOperationsTest, PrivilegeMovesBetweenTheGroups) {
  // Already an administrator: leaving the users and joining the
  // administrators both find nothing to do and succeed.
  ASSERT_TRUE(users_->SetPrivilege("alice", "administrator").has_value());
  EXPECT_EQ(users_->GetPrivilege("alice").value(), "administrator");

  for (std::string_view word : {"sudo", "general", "local_admin", "Administrator"}) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(users_->SetPrivilege("alice", "administrator").has_value());
    ASSERT_TRUE(users_->SetPrivilege("alice", word).has_value());
    EXPECT_EQ(users_->GetPrivilege("alice").value(), "general");
    EXPECT_FALSE(users_->IsUserInAdminGroup("alice").value());
  }

  ASSERT_TRUE(users_->SetPrivilege("bob", "administrator").has_value());
  EXPECT_EQ(users_->GetPrivilege("bob").value(), "administrator");
  ASSERT_TRUE(users_->SetPrivilege("bob", "general").has_value());
  ASSERT_TRUE(users_->SetPrivilege("bob", "general").has_value());
  EXPECT_EQ(users_->GetPrivilege("bob").value(), "general");
}

TEST_F(AccountOperationsTest, ModifyAppliesFullNameGroupAndState) {
  UserCtx bob{.Username = "bob",
              .DisplayName = "Bob B",
              .UserStatus = "Disabled",
              .Privilege = "administrator"};
  ASSERT_TRUE(users_->Modify(bob).has_value());
  EXPECT_EQ(users_->GetDisplayName("bob").value(), "Bob B");
  EXPECT_EQ(users_->GetPrivilege("bob").value(), "administrator");
  EXPECT_FALSE(users_->GetEnabled("bob").value());
  // Applying the same record again changes nothing and still succeeds.
  std::string before = machine_->All();
  ASSERT_TRUE(users_->Modify(bob).has_value());
  EXPECT_EQ(machine_->All(), before);

  bob.UserStatus = "Staged";  // enabled, though not active
  bob.DisplayName = "";
  bob.Privilege = "sudo";
  ASSERT_TRUE(users_->Modify(bob).has_value());
  EXPECT_TRUE(users_->GetEnabled("bob").value());
  EXPECT_EQ(users_->GetDisplayName("bob").value(), "");
  EXPECT_EQ(users_->GetPrivilege("bob").value(), "general");
}

// The parts of a modification go in one order, each only after the one
// before succeeded: when the privilege cannot be set, the full name is
// already written and the enabled state is left as it was.
TEST_F(AccountOperationsTest, ModifyStopsAtThePrivilegeItCannotSet) {
  machine_->RemoveUsersGroup();
  UserCtx bob{
      .Username = "bob", .DisplayName = "Bob B", .UserStatus = "Disabled", .Privilege = "general"};
  EXPECT_FALSE(users_->Modify(bob).has_value());
  EXPECT_EQ(users_->GetDisplayName("bob").value(), "Bob B");
  EXPECT_TRUE(users_->GetEnabled("bob").value());
}

TEST_F(AccountOperationsTest, ForceRenameMovesTheHolderToTheFirstFreeCandidate) {
  machine_->SetSessions({{"c1", "bob"}, {"c2", "old"}});
  ASSERT_TRUE(users_->ForceRename("old", "bob", kConflictPattern, kConflictMaxCount).has_value());
  EXPECT_EQ(machine_->Terminated(), std::vector<std::string>{"c1"});  // bob's user only
  EXPECT_EQ(users_->GetDisplayName("bob").value(), "Old");
  EXPECT_EQ(users_->GetDisplayName("bob-2").value(), "");
  EXPECT_TRUE(users_->IsExists("bob-1").value());
  EXPECT_FALSE(users_->IsExists("old").value());
  auto names = users_->List().value();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob", "bob-1", "bob-2", "carol", "erin"}));
}

TEST_F(AccountOperationsTest, ForceRenameToAFreeNameSignsNobodyOut) {
  machine_->SetSessions({{"c2", "old"}});
  ASSERT_TRUE(users_->ForceRename("old", "olga", kConflictPattern, kConflictMaxCount));
  EXPECT_TRUE(machine_->Terminated().empty());
  EXPECT_EQ(users_->GetDisplayName("olga").value(), "Old");
  EXPECT_FALSE(users_->IsExists("old").value());
}

TEST_F(AccountOperationsTest, RenameOntoATakenNameIsTheConflictError) {
  std::vector<std::string> taken = {"bob", "BOB"};
  for (const std::string& name : machine_->SystemNames()) taken.push_back(name);
  for (const std::string& name : taken) {
    Status st = users_->Rename("old", name);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(Is(st.error(), ErrRenameTargetExists())) << name << ": " << st.error().message();
  }
  EXPECT_TRUE(users_->IsExists("old").value());
}

TEST_F(AccountOperationsTest, SystemAccountsAreNeverTouched) {
  std::vector<std::string> system = machine_->SystemNames();
  machine_->SetSessions({{"r1", system.front()}});
  std::string before = machine_->All();
  for (const std::string& name : system) {
    SCOPED_TRACE(name);
    UserCtx ctx{.Username = name, .DisplayName = "x", .Privilege = "administrator"};
    EXPECT_FALSE(users_->SetEnabled(name, false).has_value());
    EXPECT_FALSE(users_->SetEnabled(name, true).has_value());
    EXPECT_FALSE(users_->SetPrivilege(name, "general").has_value());
    EXPECT_FALSE(users_->SetPrivilege(name, "administrator").has_value());
    EXPECT_FALSE(users_->SetDisplayName(name, "x").has_value());
    EXPECT_FALSE(users_->Modify(ctx).has_value());
    EXPECT_FALSE(users_->Rename(name, "pwned").has_value());
    EXPECT_FALSE(users_->Remove(ctx).has_value());
    for (Status st : {users_->Logout(name), users_->LogoutWithoutCheck(name)}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrUserAlreadyLoggedOut())) << st.error().message();
    }
  }
  // Moving a normal account onto a system account's name moves nothing.
  EXPECT_FALSE(users_->ForceRename("bob", system.front(), kConflictPattern, 3).has_value());
  EXPECT_EQ(machine_->All(), before);
  EXPECT_TRUE(machine_->Terminated().empty());
}

// Names from the directory pass the system's own account-name rule before
// any tool or call sees them.
TEST_F(AccountOperationsTest, OnlyNamesTheSystemTakesAreCreatedOrRenamedTo) {
  struct Case {
    std::string name;
    bool linux_ok, windows_ok;
  };
  const Case cases[] = {
      {"$(id)", false, true},
      {"a`id`", false, true},
      {"-oops", false, true},
      {"a b", false, true},
      {"a$b", false, true},
      {"caf\xC3\xA9", false, true},
      {std::string(20, 'e'), true, true},
      {std::string(21, 'f'), true, false},  // Windows: at most 20 characters
      {std::string(32, 'g'), true, false},
      {std::string(33, 'h'), false, false},
      {[] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += "\xC3\xA9";
         return s;
       }(),
       false, true},  // 20 characters in 40 bytes
      {"a;id", false, false},
      {"..", false, false},
      {" . ", false, false},
      {"a.b", true, true},
      // Windows refuses or trims a space or dot first or last, so
      // "Administrator." would reach "Administrator"; both systems refuse.
      {"a.", false, false},
      {".a", false, false},
      {"a ", false, false},
      {" a", false, false},
      {"root.", false, false},
      {"Administrator.", false, false},
      {"Administrator ", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"x:0:0", false, false},
      {"a\nroot", false, false},
      {"a\tb", false, false},
      {"a@b", false, false},
      {"a*", false, false},
      {"a?", false, false},
      {"<a>", false, false},
      {"a|b", false, false},
      {"a=b", false, false},
      {"a,b", false, false},
      {"a+b", false, false},
      {"[a]", false, false},
      {"\"a\"", false, false},
      {"", false, false},
      {"\xff", false, false},  // not UTF-8
  };
  std::string before = machine_->All();
  for (const Case& c : cases) {
    if (PerOs(c.linux_ok, c.windows_ok)) continue;
    SCOPED_TRACE(c.name);
    Status checked = users_->CheckAccountName(c.name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().message().find("is not a valid local account name"),
              std::string::npos);
    EXPECT_FALSE(users_->Rename("bob", c.name).has_value());
    EXPECT_FALSE(users_->ForceRename("bob", c.name, kConflictPattern, 3).has_value());
    EXPECT_FALSE(users_->Create(UserCtx{.Username = c.name}, "").has_value());
    EXPECT_FALSE(users_->IsExists(c.name).value());
  }
  EXPECT_EQ(machine_->All(), before);

  // The names the system takes reach it, one rename after the other.
  std::string current = "bob";
  for (const Case& c : cases) {
    if (!PerOs(c.linux_ok, c.windows_ok)) continue;
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(users_->CheckAccountName(c.name).has_value());
    ASSERT_TRUE(users_->Rename(current, c.name).has_value());
    EXPECT_TRUE(users_->IsExists(c.name).value());
    EXPECT_FALSE(users_->IsExists(current).value());
    current = c.name;
  }
}

// The one rule for a name from outside: a plain local account name of this
// machine that a directory user may hold. Everything else is refused as
// ErrNameRefused: the excluded names under the account package's folding,
// a domain, machine or UPN part, a name the system's rule refuses, and the
// system's own accounts in every letter case and in spellings that fold
// onto them (LATIN SMALL LETTER LONG S, KELVIN SIGN).
TEST_F(AccountOperationsTest, DirectoryUserNamesArePlainLocalAccountNamesOnly) {
  struct Case {
    std::string name;
    bool linux_ok, windows_ok;
  };
  std::vector<Case> cases = {
      {"alice", true, true},
      {"ALICE", true, true},
      {"bob-1", true, true},
      {"mallory", true, true},  // no account yet: the directory may hold it
      {"guest", false, false},
      {"GUEST", false, false},
      {"gue\xC5\xBFt", false, false},
      {"duzezaverorur", false, false},
      {"DUZEZAVERORUR", false, false},
      {".\\alice", false, false},
      {"PC\\alice", false, false},
      {"alice@PC", false, false},
      {".\\Administrator", false, false},
      {"PC\\Administrator", false, false},
      {"Administrator@PC", false, false},
      {"NT AUTHORITY\\SYSTEM", false, false},
      {"BUILTIN\\Administrators", false, false},
      {"Administrator", true, false},
      {"ADMINISTRATOR", true, false},
      {"Admini\xC5\xBFtrator", false, false},
      {"Administrator.", false, false},
      {"Administrator ", false, false},
      {"administrator.", false, false},
      {"SYSTEM", true, false},
      {"Network Service", false, false},
      {"Administrators", true, false},
      {"root ", false, false},
      {" root", false, false},
      {"root\t", false, false},
      {"root.", false, false},
      {"ROOT.", false, false},
      {"\xC5\xBFvc", false, true},  // Linux: svc; a name of its own on Windows
      {"alice.", false, false},
      {" alice", false, false},
      {"", false, false},
  };
  for (const std::string& name : machine_->SystemNames()) {
    std::string upper = name, lower = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& n : {name, upper, lower}) cases.push_back({n, false, false});
  }
  std::string before = machine_->All();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status checked = CheckDirectoryUserName(*users_, c.name);
    ASSERT_EQ(checked.has_value(), PerOs(c.linux_ok, c.windows_ok))
        << (checked ? "" : checked.error().message());
    if (!checked) {
      EXPECT_TRUE(Is(checked.error(), ErrNameRefused())) << checked.error().message();
    }
  }
  EXPECT_EQ(machine_->All(), before);
}

TEST_F(AccountOperationsTest, LogoutEndsEverySessionOfTheAccount) {
  // No session: Linux reports the user signed out already; on Windows the
  // sign-out succeeds, and the synchronisation records it.
  Status none = users_->Logout("alice");
  EXPECT_EQ(none.has_value(), PerOs(false, true));
  if (!none) {
    EXPECT_TRUE(Is(none.error(), ErrUserAlreadyLoggedOut()));
  }

  machine_->SetSessions({{"b1", "bob"}, {"a1", "alice"}, {"a2", "alice"}});
  ASSERT_TRUE(users_->Logout("Alice").has_value());
  EXPECT_EQ(machine_->Terminated(), (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(AccountOperationsTest, AFailedSignOutIsAnError) {
  machine_->SetSessions({{"a1", "alice"}});
  machine_->RefuseSignOut();
  Status st = users_->Logout("alice");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(Is(st.error(), ErrUserAlreadyLoggedOut()));
  EXPECT_TRUE(machine_->Terminated().empty());
}

TEST_F(AccountOperationsTest, CreateAndRemove) {
  UserCtx dan{.Username = "dan", .DisplayName = "Dan D", .Privilege = "administrator"};
  ASSERT_TRUE(users_->Create(dan, "").has_value());
  EXPECT_TRUE(users_->IsExists("dan").value());
  EXPECT_TRUE(users_->GetEnabled("dan").value());
  EXPECT_EQ(users_->GetDisplayName("dan").value(), "Dan D");
  EXPECT_EQ(users_->GetPrivilege("dan").value(), "administrator");
  EXPECT_FALSE(users_->Create(UserCtx{.Username = "dan"}, "").has_value()) << "exists already";

  // A password: the shadow tools would show it in the process table, so
  // Linux refuses it; Windows hands it to its call.
  EXPECT_EQ(users_->Create(UserCtx{.Username = "eve"}, "secret").has_value(), PerOs(false, true));
  EXPECT_EQ(users_->IsExists("eve").value(), PerOs(false, true));

  ASSERT_TRUE(users_->Remove(dan).has_value());
  EXPECT_FALSE(users_->IsExists("dan").value());
  EXPECT_FALSE(users_->Remove(dan).has_value());
}

}  // namespace
}  // namespace dz::user::platform
