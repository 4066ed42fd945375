/*
 * Runs the account platform against a scratch system root seeded with a standard set of accounts,
 * and against a fake session list in place of the system's. Tests act through the UserInterface
 * and check the outcome in two ways: by asking the interface again, and by reading the raw passwd,
 * shadow and group lines. Comparing the whole root before and after shows that a refused or
 * repeated call wrote nothing. The last test does without the fixture and queries the machine's
 * own sessions.
 */
#include "lib/user/platform/platform.h"

#include <gtest/gtest.h>

#include "tests/user/platform/account_fixture.h"

namespace dz::user::platform {
namespace {

using testing::FakeSessions;
using testing::ScratchRoot;
using testing::StandardAccounts;

// Member order matters: the platform is built from the root's path and the session list, so both
// must be declared before it. Destruction runs in reverse, so the platform goes first.
class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest()
      : sessions_(std::make_shared<FakeSessions>()),
        users_(NewUserPlatform({.system_root = root_.root(), .sessions = sessions_})) {}

  ScratchRoot root_{StandardAccounts()};
  // Shared with the platform, so a test can fill in sessions after construction and later read
  // which ones were ended.
  std::shared_ptr<FakeSessions> sessions_;
  std::unique_ptr<UserInterface> users_;
};

TEST_F(PlatformTest, ListsNormalAccountsOnlyDisabledIncluded) {
  auto names = users_->List();
  ASSERT_TRUE(names.has_value());
  // The comparison is ordered, and the order is not alphabetical: carol comes after old.
  EXPECT_EQ(*names, (std::vector<std::string>{"alice", "bob", "bob-1", "old", "carol", "erin"}));
}

TEST_F(PlatformTest, ReadsEveryAccountOfTheTable) {
  struct Case {
    std::string_view name;
    // Defaults let a row for an account that must stay hidden give just its name and false.
    bool exists = false, enabled = false;
    std::string_view privilege = {}, display = {};
  };
  const Case cases[] = {
      {"alice", true, true, "administrator", "Alice A"},
      {"ALICE", true, true, "administrator", "Alice A"},  // letter case ignored
      {"bob", true, true, "general", ""},
      {"carol", true, false, "general", "Carol"},
      {"erin", true, true, "administrator", "Erin"},  // primary group sudo
      {"root", false},
      {"svc", false},
      {"nobody", false},
      {"mallory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = users_->IsExists(c.name);
    ASSERT_TRUE(exists.has_value());
    EXPECT_EQ(*exists, c.exists);
    // For a hidden account the getters must fail, not return a default. Skipping the rest matters
    // because there is no value to unwrap.
    if (!c.exists) {
      EXPECT_FALSE(users_->GetEnabled(c.name).has_value());
      EXPECT_FALSE(users_->GetPrivilege(c.name).has_value());
      continue;
    }
    EXPECT_EQ(users_->GetEnabled(c.name).value(), c.enabled);
    EXPECT_EQ(users_->GetPrivilege(c.name).value(), c.privilege);
    // The admin check and the privilege text must agree, also for erin, who is an administrator
    // through her primary group.
    EXPECT_EQ(users_->IsUserInAdminGroup(c.name).value(), c.privilege == "administrator");
    EXPECT_EQ(users_->GetDisplayName(c.name).value(), c.display);
  }
}

TEST_F(PlatformTest, EnablesAndDisablesThroughTheExpiryDate) {
  ASSERT_TRUE(users_->SetEnabled("carol", true).has_value());
  // The eighth shadow field is the expiry date. Enabling empties it and leaves the password field
  // alone.
  EXPECT_EQ(root_.Line("shadow", "carol"), "carol:!:19000:0:99999:7:::");
  EXPECT_TRUE(users_->GetEnabled("carol").value());

  ASSERT_TRUE(users_->SetEnabled("alice", false).has_value());
  // Disabling writes day 1 (2 January 1970) as the expiry, a date long past.
  EXPECT_EQ(root_.Line("shadow", "alice"), "alice:!:19000:0:99999:7::1:");
  EXPECT_FALSE(users_->GetEnabled("alice").value());
}

TEST_F(PlatformTest, PrivilegeMovesBetweenTheGroups) {
  // Already an administrator: leaving users (not a member) and joining sudo
  // (already a member) both succeed.
  ASSERT_TRUE(users_->SetPrivilege("alice", "administrator").has_value());
  EXPECT_EQ(users_->GetPrivilege("alice").value(), "administrator");

  // "sudo" is the group's name, not the privilege word, so passing it makes alice a general user.
  ASSERT_TRUE(users_->SetPrivilege("alice", "sudo").has_value());
  // erin is not listed although she is an administrator: primary group membership does not show in
  // the member list.
  EXPECT_EQ(root_.Line("group", "sudo"), "sudo:x:27:svc");
  EXPECT_EQ(root_.Line("group", "users"), "users:x:100:bob,carol,root,alice");
  EXPECT_EQ(users_->GetPrivilege("alice").value(), "general");

  ASSERT_TRUE(users_->SetPrivilege("bob", "administrator").has_value());
  EXPECT_EQ(root_.Line("group", "users"), "users:x:100:carol,root,alice");
  EXPECT_EQ(users_->GetPrivilege("bob").value(), "administrator");
}

TEST_F(PlatformTest, ModifyAppliesNameGroupAndState) {
  // One record drives three changes: the full name in passwd, the group membership and the expiry
  // state.
  UserCtx bob{.Username = "bob",
              .DisplayName = "Bob B",
              .UserStatus = "Disabled",
              .Privilege = "administrator"};
  ASSERT_TRUE(users_->Modify(bob).has_value());
  EXPECT_EQ(root_.Line("passwd", "bob"), "bob:x:1001:1001:Bob B:/home/bob:/bin/bash");
  EXPECT_EQ(users_->GetPrivilege("bob").value(), "administrator");
  EXPECT_FALSE(users_->GetEnabled("bob").value());
  // Applying the same record again changes nothing and still succeeds.
  std::string before = root_.All();
  ASSERT_TRUE(users_->Modify(bob).has_value());
  EXPECT_EQ(root_.All(), before);
}

TEST_F(PlatformTest, ForceRenameMovesTheHolderToTheFirstFreeCandidate) {
  // Sessions are tied to accounts by uid: 1001 is bob, 1003 is old.
  sessions_->sessions = {{"c1", 1001}, {"c2", 1003}};
  // bob-1 is already an account, so the holder of bob becomes bob-2. It has to move first, since a
  // plain rename onto a taken name fails.
  ASSERT_TRUE(users_->ForceRename("old", "bob", kConflictPattern, kConflictMaxCount).has_value());
  EXPECT_EQ(sessions_->Terminated(), std::vector<std::string>{"c1"});  // bob's user only
  // Only the login name changes; uid and home directory stay, so /home/bob now belongs to bob-2.
  EXPECT_EQ(root_.Line("passwd", "bob-2"), "bob-2:x:1001:1001::/home/bob:/bin/bash");
  EXPECT_EQ(root_.Line("passwd", "bob"), "bob:x:1003:1003:Old:/home/old:/bin/bash");
  EXPECT_EQ(root_.Line("passwd", "old"), "");
}

TEST_F(PlatformTest, ForceRenameToAFreeNameSignsNobodyOut) {
  sessions_->sessions = {{"c2", 1003}};
  // The renamed account's own session, c2, survives: only a displaced holder is signed out.
  ASSERT_TRUE(users_->ForceRename("old", "olga", kConflictPattern, kConflictMaxCount));
  EXPECT_TRUE(sessions_->Terminated().empty());
  EXPECT_EQ(root_.Line("passwd", "olga"), "olga:x:1003:1003:Old:/home/old:/bin/bash");
}

TEST_F(PlatformTest, RenameOntoATakenNameIsTheConflictError) {
  // root and svc count as taken although IsExists denies them, so IsExists cannot tell whether a
  // name is free. Letter case does not make a name free either.
  for (std::string_view taken : {"bob", "BOB", "root", "svc"}) {
    Status st = users_->Rename("old", taken);
    ASSERT_FALSE(st.has_value()) << taken;
    EXPECT_TRUE(Is(st.error(), ErrRenameTargetExists())) << st.error().message();
  }
}

TEST_F(PlatformTest, SystemAccountsAreNeverTouched) {
  // With sessions open, root's uid 0 among them, the logout errors below cannot come from an empty
  // list.
  sessions_->sessions = {{"r1", 0}, {"s1", 999}};
  std::string before = root_.All();
  for (std::string_view name : {"root", "svc", "ROOT", "nobody"}) {
    SCOPED_TRACE(name);
    UserCtx ctx{.Username = std::string(name), .DisplayName = "x", .Privilege = "administrator"};
    EXPECT_FALSE(users_->SetEnabled(name, false).has_value());
    EXPECT_FALSE(users_->SetEnabled(name, true).has_value());
    EXPECT_FALSE(users_->SetPrivilege(name, "general").has_value());
    EXPECT_FALSE(users_->SetDisplayName(name, "x").has_value());
    EXPECT_FALSE(users_->Modify(ctx).has_value());
    EXPECT_FALSE(users_->Rename(name, "pwned").has_value());
    EXPECT_FALSE(users_->Remove(ctx).has_value());
    for (Status st : {users_->Logout(name), users_->LogoutWithoutCheck(name)}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrUserAlreadyLoggedOut()));
    }
  }
  // Moving a normal account out of the way onto a system name fails too.
  EXPECT_FALSE(users_->ForceRename("bob", "root", kConflictPattern, 3).has_value());
  // Comparing the whole root also catches a call that fails after changing part of an account.
  EXPECT_EQ(root_.All(), before);
  EXPECT_TRUE(sessions_->Terminated().empty());
}

TEST_F(PlatformTest, HostileNamesArePassedAsDataOrRefused) {
  std::string before = root_.All();
  // These would otherwise read as command options, shell text, separate words, extra passwd fields
  // or a second passwd line.
  for (std::string_view name : {"-oroot", "--prefix=/", "a;rm -rf /", "a b", "x:0:0", "a\nroot"}) {
    SCOPED_TRACE(name);
    // The lookup answers false instead of failing; the changes are what return errors.
    EXPECT_FALSE(users_->IsExists(name).value());
    EXPECT_FALSE(users_->SetEnabled(name, false).has_value());
    Status st = users_->Rename("bob", name);
    ASSERT_FALSE(st.has_value());
  }
  EXPECT_EQ(root_.All(), before);

  // A name the tool accepts is only ever data.
  ASSERT_TRUE(users_->Rename("bob", "$(id)").has_value());
  EXPECT_EQ(root_.Line("passwd", "$(id)"), "$(id):x:1001:1001::/home/bob:/bin/bash");

  // A full name is data: shell text arrives literally, a field separator is
  // refused by the tool with its status and message.
  ASSERT_TRUE(users_->SetDisplayName("old", "$(id); rm -rf /").has_value());
  EXPECT_EQ(users_->GetDisplayName("old").value(), "$(id); rm -rf /");
  Status st = users_->SetDisplayName("old", "a:b");
  ASSERT_FALSE(st.has_value());
  // The error carries the tool's name, its exit status and its own message, so the exact wording
  // is part of what is checked.
  EXPECT_EQ(st.error().message(), "usermod exited with status 3: usermod: invalid field 'a:b'");
}

TEST_F(PlatformTest, LogoutEndsTheFirstSessionOfTheAccount) {
  Status none = users_->Logout("alice");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrUserAlreadyLoggedOut()));

  // b1 is bob's and is passed over; a1 is alice's first session and ends, while a2 stays. The
  // Windows platform ends both of a user's sessions.
  sessions_->sessions = {{"b1", 1001}, {"a1", 1000}, {"a2", 1000}};
  ASSERT_TRUE(users_->Logout("Alice").has_value());
  EXPECT_EQ(sessions_->Terminated(), std::vector<std::string>{"a1"});
}

TEST_F(PlatformTest, CreateAndRemove) {
  UserCtx dan{.Username = "dan", .DisplayName = "Dan D", .Privilege = "administrator"};
  ASSERT_TRUE(users_->Create(dan, "").has_value());
  EXPECT_TRUE(users_->IsExists("dan").value());
  EXPECT_EQ(users_->GetDisplayName("dan").value(), "Dan D");
  EXPECT_EQ(users_->GetPrivilege("dan").value(), "administrator");
  EXPECT_FALSE(users_->Create(UserCtx{.Username = "eve"}, "secret").has_value());
  // A refused create must leave no account behind.
  EXPECT_FALSE(users_->IsExists("eve").value());

  ASSERT_TRUE(users_->Remove(dan).has_value());
  EXPECT_FALSE(users_->IsExists("dan").value());
}

// Asserts success only, not an empty list, so it also holds where sessions exist.
TEST(SystemSessionsTest, ListingWorksWithoutLogind) {
  // logind does not run on these machines: no sessions, and no error.
  auto sessions = NewSystemSessions()->List();
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
}

}  // namespace
}  // namespace dz::user::platform
