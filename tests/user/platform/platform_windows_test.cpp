// What only the Windows account platform has: groups found by their
// well-known SIDs, the built-in accounts by their RIDs, the exact calls it
// makes (membership steps, flag writes, sign-out of the right sessions), and
// its binding of the system's calls. Over the in-memory account database.

#include <gtest/gtest.h>

#include "lib/user/platform/account_calls_windows.h"
#include "lib/user/platform/platform.h"
#include "tests/support/fakes/user_fake_windows.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::user::platform {
namespace {

using testing::FakeAccountDb;
using testing::MakeFakeUser;
using testing::ScopedAccountFake;

class WindowsPlatformTest : public ::testing::Test {
 protected:
  WindowsPlatformTest() {
    db_.AddBuiltinAccounts();
    db_.AddUser(MakeFakeUser("alice", "Alice A", false, 0, {db_.admins_group}));
    db_.AddUser(MakeFakeUser("bob", "", false, 0, {db_.users_group}));
  }
  std::unique_ptr<UserInterface> Platform() { return NewUserPlatform({}); }

  FakeAccountDb db_;
  ScopedAccountFake fake_{db_};
};

TEST_F(WindowsPlatformTest, PrivilegeMovesAreADeleteThenAnAddOfComputerBackslashName) {
  auto users = Platform();
  ASSERT_TRUE(users->SetPrivilege("BOB", "administrator").has_value());
  ASSERT_TRUE(users->SetPrivilege("alice", "sudo").has_value());
  EXPECT_EQ(db_.journal, (std::vector<std::string>{
                             "NetLocalGroupDelMembers Users bob",
                             "NetLocalGroupAddMembers Administrators bob",
                             "NetLocalGroupDelMembers Administrators alice",
                             "NetLocalGroupAddMembers Users alice",
                         }));
}

// On a French machine the groups are "Administrateurs" and "Utilisateurs":
// the platform asks the system for the names of the well-known SIDs.
TEST_F(WindowsPlatformTest, LocalisedGroupNamesComeFromTheWellKnownSids) {
  FakeAccountDb fr;
  fr.admins_group = "Administrateurs";
  fr.users_group = "Utilisateurs";
  fr.AddBuiltinAccounts("Administrateur");
  fr.AddUser(MakeFakeUser("zoe", "", false, 0, {"Utilisateurs"}));
  fr.AddUser(MakeFakeUser("yann", "", false, 0, {"Administrateurs"}));
  ScopedAccountFake fake(fr);
  auto users = Platform();
  EXPECT_EQ(users->GetPrivilege("yann").value(), "administrator");
  EXPECT_EQ(users->GetPrivilege("zoe").value(), "general");
  ASSERT_TRUE(users->SetPrivilege("zoe", "administrator").has_value());
  EXPECT_EQ(users->GetPrivilege("zoe").value(), "administrator");
  EXPECT_EQ(fr.journal.back(), "NetLocalGroupAddMembers Administrateurs zoe");
  // The French built-in administrator is as invisible as the English one.
  EXPECT_FALSE(users->IsExists("Administrateur").value());
  EXPECT_TRUE(users->IsSystemAccount("Administrateur").value());
}

// When the system cannot name the groups, the English names stay and the
// failure is logged once per platform.
TEST_F(WindowsPlatformTest, AFailedGroupLookupKeepsTheEnglishNamesAndSaysSo) {
  db_.fail_group_lookup = true;
  testing::LogCapture log;
  auto users = Platform();
  EXPECT_TRUE(log.Has("Unable to get admins group name: LookupAccountSid dry run")) << log.Text();
  EXPECT_TRUE(log.Has("Unable to get users group name: LookupAccountSid dry run")) << log.Text();
  EXPECT_EQ(users->GetPrivilege("alice").value(), "administrator");
}

// The built-in administrator is found by RID 500 under any name; the
// platform's changes refuse it, and only its own call enables it.
TEST_F(WindowsPlatformTest, TheBuiltinAdministratorIsFoundByItsRidAndOnlyRemovalChangesIt) {
  FakeAccountDb db;
  db.AddBuiltinAccounts("Beheerder");  // renamed by a policy, or Dutch
  db.users.front().disabled = true;
  db.AddUser(MakeFakeUser("Administrator", "", false, 0, {db.users_group}));  // a person's
  ScopedAccountFake fake(db);
  auto users = Platform();
  auto admin = users->GetBuiltinAdministrator();
  ASSERT_TRUE(admin.has_value() && admin->has_value()) << db.Dump();
  EXPECT_EQ((*admin)->name, "Beheerder");
  EXPECT_FALSE((*admin)->enabled);
  EXPECT_EQ(users->List().value(), std::vector<std::string>{"Administrator"});
  EXPECT_FALSE(users->SetEnabled("Beheerder", true).has_value());
  EXPECT_FALSE(users->Rename("Beheerder", "x").has_value());

  ASSERT_TRUE(users->SetBuiltinAdministratorEnabled(true).has_value());
  EXPECT_TRUE(users->GetBuiltinAdministrator().value()->enabled);
  EXPECT_FALSE(db.Find("Administrator")->disabled) << "the person's account is another one";
  ASSERT_TRUE(users->SetBuiltinAdministratorEnabled(false).has_value());
  EXPECT_FALSE(users->GetBuiltinAdministrator().value()->enabled);
}

TEST_F(WindowsPlatformTest, NoRid500AccountMeansNoBuiltinAdministrator) {
  FakeAccountDb db;
  db.AddUser(MakeFakeUser("Administrator", "", false, 0, {db.admins_group}));
  ScopedAccountFake fake(db);
  auto users = Platform();
  EXPECT_FALSE(users->GetBuiltinAdministrator().value().has_value());
  EXPECT_FALSE(users->SetBuiltinAdministratorEnabled(true).has_value());
  EXPECT_TRUE(users->IsExists("Administrator").value()) << "an ordinary account of that name";
}

// An account the system does not count as a normal user account (a trust
// or machine account) is the system's, whatever its RID.
TEST_F(WindowsPlatformTest, AnAccountWithoutTheNormalFlagIsTheSystems) {
  testing::FakeUser trust = MakeFakeUser("TRUST$", "", false, 1200, {});
  trust.flags = UF_SCRIPT | UF_INTERDOMAIN_TRUST_ACCOUNT;
  db_.AddUser(trust);
  auto users = Platform();
  EXPECT_FALSE(users->IsExists("TRUST$").value());
  EXPECT_TRUE(users->IsSystemAccount("TRUST$").value());
  EXPECT_FALSE(users->SetEnabled("TRUST$", false).has_value());
  EXPECT_EQ(users->List().value(), (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(WindowsPlatformTest, EnablingRewritesOnlyTheDisableFlag) {
  auto users = Platform();
  ASSERT_TRUE(users->SetEnabled("bob", false).has_value());
  ASSERT_TRUE(users->SetEnabled("bob", true).has_value());
  EXPECT_EQ(db_.journal, (std::vector<std::string>{"NetUserSetInfo 1008 bob 0x203",
                                                   "NetUserSetInfo 1008 bob 0x201"}));
}

// Sessions are matched by their user's name ignoring case; a session nobody
// is signed in to, and another user's, stay.
TEST_F(WindowsPlatformTest, SignOutEndsTheSessionsOfThatUserOnly) {
  db_.sessions = {{0, ""}, {1, "bob"}, {2, "ALICE"}, {3, "alice"}, {4, "Administrator"}};
  auto users = Platform();
  testing::LogCapture log;
  ASSERT_TRUE(users->Logout("alice").has_value());
  EXPECT_EQ(db_.logged_off, (std::vector<DWORD>{2, 3}));
  EXPECT_TRUE(log.Has("Logout user: 'alice'"));
  EXPECT_TRUE(log.Has("Logout: do system logout"));

  // A user with no session, and one without an account: signed out already.
  testing::LogCapture quiet;
  ASSERT_TRUE(users->Logout("alice").has_value());
  ASSERT_TRUE(users->Logout("nobody-here").has_value());
  EXPECT_FALSE(quiet.Has("do system logout")) << quiet.Text();
  EXPECT_EQ(db_.logged_off, (std::vector<DWORD>{2, 3}));
}

// A name outside the ANSI code page ("日本" here; '?' through the ANSI
// calls) still matches its session, so signing the user out signs them out.
TEST_F(WindowsPlatformTest, SignOutMatchesANameOutsideTheCodePage) {
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac";
  db_.AddUser(MakeFakeUser(name, "", false, 0, {db_.users_group}));
  db_.sessions = {{1, "bob"}, {5, name}};
  auto users = Platform();
  ASSERT_TRUE(users->Logout(name).has_value());
  EXPECT_EQ(db_.logged_off, (std::vector<DWORD>{5}));
}

TEST_F(WindowsPlatformTest, CreateAddsANormalAccountWithTheAgentsFlagsAndComment) {
  auto users = Platform();
  ASSERT_TRUE(users->Create(UserCtx{.Username = "dan", .Privilege = "general"}, "pw").has_value());
  EXPECT_EQ(db_.journal.front(), "NetUserAdd dan");
  EXPECT_EQ(db_.Find("dan")->flags & 0x10241, 0x10241u);
  EXPECT_EQ(users->GetPrivilege("dan").value(), "general");
}

// The machine's table binds every call by name: none is left empty and,
// without a test's table, it is the one in use.
TEST(AccountCallsTest, TheSystemTableBindsEveryCall) {
  const AccountCalls& calls = SystemAccountCalls();
  const void* const entries[] = {
      reinterpret_cast<const void*>(calls.NetUserEnum),
      reinterpret_cast<const void*>(calls.NetUserAdd),
      reinterpret_cast<const void*>(calls.NetUserDel),
      reinterpret_cast<const void*>(calls.NetUserGetInfo),
      reinterpret_cast<const void*>(calls.NetUserSetInfo),
      reinterpret_cast<const void*>(calls.NetUserGetLocalGroups),
      reinterpret_cast<const void*>(calls.NetLocalGroupAddMembers),
      reinterpret_cast<const void*>(calls.NetLocalGroupDelMembers),
      reinterpret_cast<const void*>(calls.NetApiBufferFree),
      reinterpret_cast<const void*>(calls.WTSEnumerateSessionsW),
      reinterpret_cast<const void*>(calls.WTSQuerySessionInformationW),
      reinterpret_cast<const void*>(calls.WTSLogoffSession),
      reinterpret_cast<const void*>(calls.WTSFreeMemory),
      reinterpret_cast<const void*>(calls.CreateWellKnownSid),
      reinterpret_cast<const void*>(calls.LookupAccountSidW),
      reinterpret_cast<const void*>(calls.GetComputerNameExW),
  };
  for (const void* entry : entries) EXPECT_NE(entry, nullptr);
  EXPECT_EQ(&AccountCallsInUse(), &calls);
  // Bound to netapi32's own export, not to the stand-in for a missing one.
  HMODULE netapi = GetModuleHandleW(L"netapi32.dll");
  ASSERT_NE(netapi, nullptr);
  EXPECT_EQ(reinterpret_cast<const void*>(calls.NetUserGetInfo),
            reinterpret_cast<const void*>(GetProcAddress(netapi, "NetUserGetInfo")));
}

// The test agent's database comes from a JSON file; here one read into a
// platform, and the install step that puts one behind the calls for good.
TEST(AccountFakeInstallTest, ADatabaseFromJsonAnswersThePlatform) {
  testing::TempDir dir;
  testing::WriteText(dir.path() / "user.json", R"({
    "computer_name": "WINETEST", "admins_group": "Administrateurs",
    "users": [{"name": "Administrateur", "rid": 500, "disabled": true,
               "groups": ["Administrateurs"]},
              {"name": "alice", "full_name": "Alice A", "groups": ["Administrateurs"]},
              {"name": "bob", "disabled": true, "groups": ["Users"]}],
    "sessions": [{"id": 2, "user": "bob"}]})");
  auto db = testing::LoadFakeAccountDb(dir.path() / "user.json");
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ScopedAccountFake fake(**db);
  auto users = NewUserPlatform({});
  EXPECT_EQ(users->List().value(), (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(users->GetPrivilege("alice").value(), "administrator");
  EXPECT_EQ(users->GetDisplayName("alice").value(), "Alice A");
  EXPECT_FALSE(users->GetEnabled("bob").value());
  EXPECT_EQ(users->GetBuiltinAdministrator().value()->name, "Administrateur");
  ASSERT_TRUE(users->Logout("bob").has_value());
  EXPECT_EQ((*db)->logged_off, std::vector<DWORD>{2});

  testing::WriteText(dir.path() / "bad.json", R"({"users": [{"full_name": "no name"}]})");
  auto bad = testing::LoadFakeAccountDb(dir.path() / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find(testing::kAccountFakeMarker), std::string::npos);
}

TEST(AccountFakeInstallTest, InstallPutsTheFakeBehindTheCallsForTheProcess) {
  // No wine-fakes\user.json beside the test binary: an empty database.
  testing::InstallAccountFakes();
  EXPECT_NE(&AccountCallsInUse(), &SystemAccountCalls());
  auto users = NewUserPlatform({});
  EXPECT_TRUE(users->List().value().empty());
  EXPECT_FALSE(users->GetBuiltinAdministrator().value().has_value());
  SetAccountCallsForTesting(nullptr);
  EXPECT_EQ(&AccountCallsInUse(), &SystemAccountCalls());
}

}  // namespace
}  // namespace dz::user::platform
