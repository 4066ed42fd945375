// The synchronisation engine on Windows: real stores, and the account
// platform over the in-memory account database behind its call table (Wine
// lacks the account calls). The decision table of one answer, with the
// activities Windows gives: a sign-out of a user without a session
// succeeds, so it is recorded.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/ranges.h>

#include "tests/handler/sync_fixture.h"
#include "tests/support/fakes/user_fake_windows.h"

namespace dz::handler {
namespace {

using dz::testing::FakeAccountDb;
using dz::testing::MakeFakeUser;
using dz::testing::ScopedAccountFake;
using protocol::UserInfo;

// The database, filled and put behind the call table before the platform
// is made (a base ahead of the stores).
struct FakeMachine {
  explicit FakeMachine(const std::function<void(FakeAccountDb&)>& fill) { fill(db_); }
  FakeAccountDb db_;
  ScopedAccountFake fake_{db_};
};

// The machine's built-in accounts, the service account, and normal
// accounts for every row of the decision table.
void Accounts(FakeAccountDb& db) {
  db.AddBuiltinAccounts();
  const std::string admins = db.admins_group, users = db.users_group;
  db.AddUser(MakeFakeUser("duzezaverorur", "", false, 0, {admins}));
  db.AddUser(MakeFakeUser("alice", "Alice", false, 0, {admins}));
  db.AddUser(MakeFakeUser("bob", "Bob", false, 0, {users}));
  db.AddUser(MakeFakeUser("carol", "", false, 0, {users}));
  db.AddUser(MakeFakeUser("old", "Old", false, 0, {users}));
  db.AddUser(MakeFakeUser("dave", "Dave", false, 0, {users}));
  db.AddUser(MakeFakeUser("frank", "Frank", false, 0, {admins}));
  db.AddUser(MakeFakeUser("anna", "Anna", false, 0, {users}));
}

UserCtx Row(std::string id, std::string name, std::string privilege = "general") {
  return UserCtx{.UserID = std::move(id),
                 .Username = name,
                 .DisplayName = name,
                 .HashType = "argon2id",
                 .HashMeta = "m=65536,t=3,p=1",
                 .SrpVerifier = "ab12",
                 .SrpSalt = "cd34",
                 .UserStatus = "Active",
                 .Privilege = std::move(privilege),
                 .Version = 1};
}

UserInfo Info(const UserCtx& u, bool license = true) {
  return UserInfo{u.UserID,      u.Username,  u.DisplayName, u.HashType, u.HashMeta,
                  u.SrpVerifier, u.SrpSalt,   u.UserStatus,  u.UID,      u.GID,
                  u.TOTPKey,     u.Privilege, u.Version,     license};
}

class UserSyncWindowsTest : protected FakeMachine, public testing::SyncStores {
 protected:
  UserSyncWindowsTest() : FakeMachine(Accounts), SyncStores(user::platform::NewUserPlatform({})) {}

  void Apply(const std::vector<UserInfo>& users, std::string_view idType = "ID",
             const std::vector<std::string>& notFound = {},
             const std::vector<std::string>& forbidden = {}) {
    sync_->syncUsers(verifier_.ListUsers().rows, notFound, forbidden, users, idType);
  }
  void Sessions(const std::vector<std::string>& users) {
    auto lock = db_.Lock();
    db_.sessions.clear();
    for (size_t i = 0; i < users.size(); ++i)
      db_.sessions.push_back({static_cast<DWORD>(i + 1), users[i]});
  }
  // The users whose sessions were logged off, in order.
  std::vector<std::string> LoggedOff() {
    std::vector<std::string> out;
    auto lock = db_.Lock();
    for (const std::string& line : db_.journal)
      if (line.starts_with("WTSLogoffSession ")) out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
  }
  // The built-in accounts as the database holds them.
  std::string BuiltinLines() {
    std::string out;
    auto lock = db_.Lock();
    for (const dz::testing::FakeUser& u : db_.users) {
      if (u.rid >= 500 && u.rid <= 504) {
        out += fmt::format("{} {} {} {}\n", u.rid, u.name, u.flags, fmt::join(u.groups, ","));
      }
    }
    return out;
  }
  DWORD RidOf(std::string_view name) {
    auto lock = db_.Lock();
    const auto* u = db_.Find(name);
    return u != nullptr ? u->rid : 0;
  }
};

TEST_F(UserSyncWindowsTest, DecisionTableOneAnswer) {
  Store({Row("u-ghost", "ghost"), Row("u-bob", "bob"), Row("u-old", "old"),
         Row("u-alice", "alice", "administrator"), Row("u-dave", "dave"),
         Row("u-frank", "frank", "administrator")});
  Sessions({"bob", "alice", "dave", "frank"});
  const DWORD old_rid = RidOf("old");

  UserCtx carol = Row("u-carol", "carol", "administrator");
  carol.DisplayName = "Carol C";
  UserCtx olga = Row("u-old", "olga");
  olga.DisplayName = "Old";
  UserCtx alice = Row("u-alice", "alice", "administrator");
  alice.SrpSalt = "ffff";  // a new password
  UserCtx dave = Row("u-dave", "dave");
  dave.UserStatus = "Disabled";
  Apply({Info(Row("u-bob", "bob"), false), Info(Row("u-new", "newbie")), Info(carol), Info(olga),
         Info(alice), Info(dave), Info(Row("u-frank", "frank", "sudo"))},
        "ID", {"u-unknown"}, {"u-ghost"});

  EXPECT_EQ(VerifierNames(),
            (std::vector<std::string>{"u-alice=alice", "u-carol=carol", "u-dave=dave",
                                      "u-frank=frank", "u-new=newbie", "u-old=olga"}));
  EXPECT_EQ(RandomNames(),
            (std::vector<std::string>{"u-alice=alice*", "u-carol=carol*", "u-dave=dave",
                                      "u-frank=frank", "u-new=newbie*", "u-old=olga"}));
  EXPECT_EQ(activities_.events,
            (std::vector<std::string>{"signed out bob", "disabled bob", "renamed old olga",
                                      "privilege carol general administrator", "signed out alice",
                                      "signed out dave", "disabled dave",
                                      "privilege frank administrator sudo"}));
  EXPECT_EQ(LoggedOff(), (std::vector<std::string>{"bob", "alice", "dave", "frank"}));
  EXPECT_EQ(broker_.done, (std::vector<std::string>{"frank", "dave", "alice", "olga", "carol",
                                                    "newbie", "forbidden bob", "forbidden ghost"}));

  EXPECT_EQ(RidOf("olga"), old_rid) << "the same account, renamed";
  EXPECT_EQ(platform_->GetDisplayName("olga").value(), "Old");
  EXPECT_EQ(platform_->GetDisplayName("carol").value(), "Carol C");
  EXPECT_FALSE(platform_->GetEnabled("bob").value());
  EXPECT_FALSE(platform_->GetEnabled("dave").value());
  EXPECT_EQ(platform_->GetPrivilege("carol").value(), "administrator");
  EXPECT_EQ(platform_->GetPrivilege("frank").value(), "general");
}

// Windows signs a user without a session out successfully, so the engine
// records the sign-out; a disabled account is not disabled again.
TEST_F(UserSyncWindowsTest, ARemovedUserWithoutASessionIsRecordedSignedOut) {
  ASSERT_TRUE(platform_->SetEnabled("bob", false));
  Store({Row("u-bob", "bob")});
  Apply({}, "ID", {"u-bob"});
  EXPECT_TRUE(VerifierNames().empty());
  EXPECT_EQ(activities_.events, std::vector<std::string>{"signed out bob"});
  EXPECT_TRUE(LoggedOff().empty());
}

// A new password signs the user out even without a session: recorded.
TEST_F(UserSyncWindowsTest, ANewPasswordIsOneSignOutAndNoRename) {
  Store({Row("u-anna", "anna")});
  UserCtx anna = Row("u-anna", "Anna");
  anna.SrpVerifier = "beef";
  Apply({Info(anna)});
  EXPECT_EQ(activities_.events, std::vector<std::string>{"signed out anna"});
  EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u-anna=Anna"});
  EXPECT_EQ(RandomNames(), std::vector<std::string>{"u-anna=Anna*"});
  EXPECT_TRUE(platform_->IsExists("anna").value());
}

TEST_F(UserSyncWindowsTest, SameAnswerAgainChangesNothing) {
  Store({Row("u-alice", "alice", "administrator")});
  Apply({Info(Row("u-alice", "alice", "administrator"))});
  std::string accounts = db_.Dump();
  activities_.events.clear();
  Apply({Info(Row("u-alice", "alice", "administrator"))});
  EXPECT_TRUE(activities_.events.empty());
  EXPECT_EQ(db_.Dump(), accounts);
}

// The built-in accounts carry directory names only by accident: nothing the
// directory says renames, disables, demotes or signs them out.
TEST_F(UserSyncWindowsTest, BuiltinAccountsAreNeverTouched) {
  Sessions({"Administrator", "Guest"});
  std::string before = db_.Dump();
  Store({Row("u-admin", "Administrator", "administrator"), Row("u-guest", "Guest"),
         Row("u-agent", "duzezaverorur", "administrator")});
  UserCtx renamed = Row("u-admin", "toor", "general");  // renamed, demoted, disabled
  renamed.UserStatus = "Disabled";
  renamed.SrpSalt = "0000";
  UserCtx wdag = Row("u-wdag", "WDAGUtilityAccount", "administrator");
  Apply({Info(renamed), Info(Row("u-guest", "Guest"), false), Info(wdag),
         Info(Row("u-agent", "duzezaverorur"), false)});
  EXPECT_EQ(db_.Dump(), before);
  EXPECT_TRUE(LoggedOff().empty());
  // A directory user whose new name is a built-in account's does not move it.
  Store({Row("u-bob", "bob")});
  Apply({Info(Row("u-bob", "administrator"))});
  EXPECT_TRUE(platform_->IsExists("bob").value());
  EXPECT_EQ(platform_->GetBuiltinAdministrator().value()->name, "Administrator");
}

// The sequence that froze an administrator's account: the directory renames
// her to a name the machine refuses (guest, the service account, a built-in
// account, a look-alike, a name Windows trims), then disables her, demotes
// her and gives her a new password. The rename is refused; her account is
// signed out, disabled and demoted all the same, and her rows carry the new
// verifier and status under the name the account has. The built-in
// accounts are untouched.
TEST_F(UserSyncWindowsTest, ARenameToARefusedNameStillDisablesAndDemotesTheAccount) {
  const std::string refused[] = {
      "Guest",          "gue\xC5\xBFt", "DUZEZAVERORUR", "Administrator", "Admini\xC5\xBFtrator",
      "Administrator.", "admin0 ",      "SYSTEM"};
  int n = 0;
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    const std::string account = fmt::format("admin{}", n), id = fmt::format("u-admin{}", n++);
    db_.AddUser(MakeFakeUser(account, "", false, 0, {db_.admins_group}));
    const std::string builtin_before = BuiltinLines();
    Sessions({account});
    Store({Row(id, account, "administrator")});
    activities_.events.clear();

    Apply({Info(Row(id, name, "administrator"))});
    EXPECT_NE(RidOf(name), RidOf(account)) << "renamed onto " << name;
    EXPECT_TRUE(platform_->GetEnabled(account).value());

    UserCtx changed = Row(id, name, "general");
    changed.UserStatus = "Disabled";
    changed.SrpSalt = "ef56";
    changed.SrpVerifier = "0a0b";
    Apply({Info(changed)});
    EXPECT_FALSE(platform_->GetEnabled(account).value());
    EXPECT_EQ(platform_->GetPrivilege(account).value(), "general");
    EXPECT_EQ(LoggedOff().back(), account);
    auto stored = LocalRecord(account);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->Username, account);
    EXPECT_EQ(stored->SrpVerifier, "0a0b");
    EXPECT_EQ(stored->UserStatus, "Disabled");
    EXPECT_EQ(BuiltinLines(), builtin_before);
  }
}

TEST_F(UserSyncWindowsTest, ForceRenameMovesTheHolderOutOfTheWay) {
  ASSERT_TRUE(platform_->Rename("carol", "olga"));  // the directory's new name is taken
  const DWORD old_rid = RidOf("old"), olga_rid = RidOf("olga");
  Sessions({"olga", "old"});
  Store({Row("u-old", "old")});
  Apply({Info(Row("u-old", "olga"))});
  EXPECT_EQ(RidOf("olga"), old_rid);
  EXPECT_EQ(RidOf("olga-1"), olga_rid);
  EXPECT_EQ(LoggedOff(), (std::vector<std::string>{"old", "olga"}));
  EXPECT_EQ(activities_.events, std::vector<std::string>{"renamed old olga"});
}

}  // namespace
}  // namespace dz::handler
