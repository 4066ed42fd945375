/*
 * Runs the Linux account platform on a scratch root and compares its answers with the raw passwd,
 * shadow and group lines left there. The PlatformTest fixture gives a test its own root, fake
 * session source and platform; changes go in through the platform and are read back both through
 * it and from the files, which shows what was really stored. Sessions are matched to accounts by
 * uid, so the numbers in the tests follow StandardAccounts: alice 1000, bob 1001, old 1003. The
 * name-clash test builds a root of its own, and the last test asks the real session source of the
 * host.
 */
#include "lib/user/platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "lib/logger/logger.h"
#include "tests/user/platform/account_fixture.h"

namespace dz::user::platform {
namespace {

using testing::FakeSessions;
using testing::ScratchRoot;
using testing::StandardAccounts;

// 32 and 33 bytes: the longest account name and one byte more.
constexpr char kLong32[] = "abcdefghijklmnopqrstuvwxyz012345";
constexpr char kLong33[] = "abcdefghijklmnopqrstuvwxyz0123456";

// What the loggers wrote while `fn` ran, with `levels` as component.debug.
// The loggers keep writing to the last file, so the folder lives until exit.
std::string LoggedDuring(std::string_view levels, const std::function<void()>& fn) {
  static dz::testing::TempDir* logs = new dz::testing::TempDir();
  // The counter gives each call a new log file, so the returned text holds nothing from an earlier
  // call.
  static int run = 0;
  std::string name = fmt::format("service-{}.log", ++run);
  dz::testing::WriteText(logs->path() / "component.debug", levels);
  // The levels file is written before the loggers are pointed at it, so they find this call's
  // levels and not those of the call before.
  logger::ResetLogPathAndLogLevel(logs->Sub(name), logs->Sub("component.debug"));
  fn();
  std::string text = dz::testing::ReadText(logs->path() / name);
  // A run that logs nothing may leave no file; that counts as empty text, so callers can search
  // the result either way.
  return text == "<missing>" ? std::string() : text;
}

class PlatformTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so root_ and sessions_ are ready
  // when users_ is built from them. Moving users_ above either one would hand it an unbuilt
  // object.
  PlatformTest()
      : sessions_(std::make_shared<FakeSessions>()),
        users_(NewUserPlatform({.system_root = root_.root(), .sessions = sessions_})) {}

  ScratchRoot root_{StandardAccounts()};
  std::shared_ptr<FakeSessions> sessions_;
  std::unique_ptr<UserInterface> users_;
};

TEST_F(PlatformTest, ListsNormalAccountsOnlyDisabledIncluded) {
  // The expected order is that of the passwd file, not alphabetical. Carol is disabled and still
  // listed; root, svc and nobody are left out by uid.
  auto names = users_->List();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"alice", "bob", "bob-1", "old", "carol", "erin"}));
}

TEST_F(PlatformTest, ReadsEveryAccountOfTheTable) {
  struct Case {
    std::string_view name;
    bool exists = false, enabled = false;
    std::string_view privilege = {}, display = {};
  };
  // The names marked false are of two kinds: root, svc and nobody have passwd lines but count as
  // not existing, while mallory has no line at all. Both must look the same to the caller.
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
    if (!c.exists) {
      // For a name that does not exist the getters give an error, not a default such as "disabled"
      // or "general".
      EXPECT_FALSE(users_->GetEnabled(c.name).has_value());
      EXPECT_FALSE(users_->GetPrivilege(c.name).has_value());
      continue;
    }
    EXPECT_EQ(users_->GetEnabled(c.name).value(), c.enabled);
    EXPECT_EQ(users_->GetPrivilege(c.name).value(), c.privilege);
    EXPECT_EQ(users_->IsUserInAdminGroup(c.name).value(), c.privilege == "administrator");
    EXPECT_EQ(users_->GetDisplayName(c.name).value(), c.display);
  }
}

TEST_F(PlatformTest, EnablesAndDisablesThroughTheExpiryDate) {
  ASSERT_TRUE(users_->SetEnabled("carol", true).has_value());
  // Shadow field 8 is the expiry day counted from 1 January 1970: carol starts with 1, long past,
  // and enabling her empties the field. The whole line is compared to show that the password field
  // and the ageing fields stay as they were.
  EXPECT_EQ(root_.Line("shadow", "carol"), "carol:!:19000:0:99999:7:::");
  EXPECT_TRUE(users_->GetEnabled("carol").value());

  ASSERT_TRUE(users_->SetEnabled("alice", false).has_value());
  // Disabling writes day 1 into the same field, which was empty for alice.
  EXPECT_EQ(root_.Line("shadow", "alice"), "alice:!:19000:0:99999:7::1:");
  EXPECT_FALSE(users_->GetEnabled("alice").value());
}

TEST_F(PlatformTest, PrivilegeMovesBetweenTheGroups) {
  // Already an administrator: leaving users (not a member) and joining sudo
  // (already a member) both succeed.
  ASSERT_TRUE(users_->SetPrivilege("alice", "administrator").has_value());
  EXPECT_EQ(users_->GetPrivilege("alice").value(), "administrator");

  // "sudo" is the name of the group but not the word for the privilege, so it makes alice a
  // general user.
  ASSERT_TRUE(users_->SetPrivilege("alice", "sudo").has_value());
  // Only alice leaves the list "alice,svc"; the other member stays. In users she is added after
  // the existing members.
  EXPECT_EQ(root_.Line("group", "sudo"), "sudo:x:27:svc");
  EXPECT_EQ(root_.Line("group", "users"), "users:x:100:bob,carol,root,alice");
  EXPECT_EQ(users_->GetPrivilege("alice").value(), "general");

  ASSERT_TRUE(users_->SetPrivilege("bob", "administrator").has_value());
  // Becoming an administrator also takes bob out of users, so an account does not stay in both
  // groups.
  EXPECT_EQ(root_.Line("group", "users"), "users:x:100:carol,root,alice");
  EXPECT_EQ(users_->GetPrivilege("bob").value(), "administrator");
}

TEST_F(PlatformTest, ModifyAppliesNameGroupAndState) {
  UserCtx bob{.Username = "bob",
              .DisplayName = "Bob B",
              .UserStatus = "Disabled",
              .Privilege = "administrator"};
  ASSERT_TRUE(users_->Modify(bob).has_value());
  // Only the full name differs from the line the fixture wrote; uid, gid, home and shell are kept.
  EXPECT_EQ(root_.Line("passwd", "bob"), "bob:x:1001:1001:Bob B:/home/bob:/bin/bash");
  EXPECT_EQ(users_->GetPrivilege("bob").value(), "administrator");
  EXPECT_FALSE(users_->GetEnabled("bob").value());
  // Applying the same record again changes nothing and still succeeds.
  std::string before = root_.All();
  ASSERT_TRUE(users_->Modify(bob).has_value());
  EXPECT_EQ(root_.All(), before);
}

// A snapshot answers from one reading of the files: an account added by hand
// after its first answer shows only once the snapshot itself changed an
// account (or was told of a change); a Modify that finds nothing to change
// keeps the reading.
TEST_F(PlatformTest, ASnapshotAnswersFromOneReadingUntilAnAccountChanges) {
  // Writes past the platform, so no snapshot hears of it. Only a passwd line is added, which is
  // enough for IsExists; the uids 1006 and 1007 are unused and lie in the normal range of 1000 to
  // 60000.
  const auto add_by_hand = [&](std::string_view name, int uid) {
    dz::testing::WriteText(
        std::filesystem::path(root_.root()) / "etc/passwd",
        root_.Read("passwd") + fmt::format("{0}:x:{1}:{1}::/home/{0}:/bin/bash\n", name, uid));
  };
  auto accounts = users_->ReadAccounts();
  // Once this is answered the reading has been taken, so dave, added next, is not part of it.
  EXPECT_EQ(accounts->GetPrivilege("alice").value(), "administrator");
  add_by_hand("dave", 1006);
  // The platform itself sees dave at once; only the snapshot holds on to its older reading.
  EXPECT_TRUE(users_->IsExists("dave").value());
  EXPECT_FALSE(accounts->IsExists("dave").value());

  // Bob is already enabled, a general user and without a full name, so this record asks for
  // nothing new and dave must stay hidden.
  UserCtx bob{.Username = "bob", .UserStatus = "Active", .Privilege = "general"};
  ASSERT_TRUE(accounts->Modify(bob).has_value());  // as it is already
  EXPECT_FALSE(accounts->IsExists("dave").value());

  bob.DisplayName = "Bob B";
  // The full name is a real change: the snapshot drops its reading, and dave shows up in the next
  // one.
  ASSERT_TRUE(accounts->Modify(bob).has_value());
  EXPECT_EQ(root_.Line("passwd", "bob"), "bob:x:1001:1001:Bob B:/home/bob:/bin/bash");
  EXPECT_TRUE(accounts->IsExists("dave").value());

  // A change made through the snapshot must be visible in its own next answer, or a caller would
  // go on working with the old state.
  ASSERT_TRUE(accounts->SetEnabled("carol", true).has_value());
  EXPECT_TRUE(accounts->GetEnabled("carol").value());

  add_by_hand("frank", 1007);
  EXPECT_FALSE(accounts->IsExists("frank").value());
  // For changes made elsewhere the snapshot has to be told; frank stays unknown until then.
  accounts->Changed();
  EXPECT_TRUE(accounts->IsExists("frank").value());
}

TEST_F(PlatformTest, ForceRenameMovesTheHolderToTheFirstFreeCandidate) {
  // Uid 1001 is bob, who holds the wanted name, and 1003 is old, who is to get it.
  sessions_->sessions = {{"c1", 1001}, {"c2", 1003}};
  ASSERT_TRUE(users_->ForceRename("old", "bob", kConflictPattern, kConflictMaxCount).has_value());
  EXPECT_EQ(sessions_->Terminated(), std::vector<std::string>{"c1"});  // bob's user only
  // "bob-1" is taken, so the holder moves on to "bob-2". He keeps uid 1001 and /home/bob: a rename
  // changes the name alone.
  EXPECT_EQ(root_.Line("passwd", "bob-2"), "bob-2:x:1001:1001::/home/bob:/bin/bash");
  // The account once named old now answers to bob, still with uid 1003 and its own home.
  EXPECT_EQ(root_.Line("passwd", "bob"), "bob:x:1003:1003:Old:/home/old:/bin/bash");
  EXPECT_EQ(root_.Line("passwd", "old"), "");
}

TEST_F(PlatformTest, ForceRenameToAFreeNameSignsNobodyOut) {
  sessions_->sessions = {{"c2", 1003}};
  ASSERT_TRUE(users_->ForceRename("old", "olga", kConflictPattern, kConflictMaxCount));
  // Nobody held "olga", so there is no holder to sign out, and the renamed account's own session
  // c2 is left running.
  EXPECT_TRUE(sessions_->Terminated().empty());
  EXPECT_EQ(root_.Line("passwd", "olga"), "olga:x:1003:1003:Old:/home/old:/bin/bash");
}

TEST_F(PlatformTest, RenameOntoATakenNameIsTheConflictError) {
  // "BOB" clashes with bob by folding alone. Root and svc do not exist as far as IsExists tells,
  // yet their names still count as taken here.
  for (std::string_view taken : {"bob", "BOB", "root", "svc"}) {
    Status st = users_->Rename("old", taken);
    ASSERT_FALSE(st.has_value()) << taken;
    EXPECT_TRUE(Is(st.error(), ErrRenameTargetExists())) << st.error().message();
  }
}

TEST_F(PlatformTest, SystemAccountsAreNeverTouched) {
  // Root and svc do have sessions here, so the refusals below cannot come from an empty list, and
  // the last check shows that both sessions survive.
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
    // Both ways of signing out must give the same error for a system account, even while it has a
    // session.
    for (Status st : {users_->Logout(name), users_->LogoutWithoutCheck(name)}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(Is(st.error(), ErrUserAlreadyLoggedOut()));
    }
  }
  // Moving a normal account out of the way onto a system name fails too.
  EXPECT_FALSE(users_->ForceRename("bob", "root", kConflictPattern, 3).has_value());
  // Comparing all three files also shows that bob kept his name after the failed ForceRename.
  EXPECT_EQ(root_.All(), before);
  EXPECT_TRUE(sessions_->Terminated().empty());
}

// Account names from the directory: only the conservative pattern reaches
// the account database, every other name is refused before a tool runs.
TEST_F(PlatformTest, OnlyConservativeAccountNamesAreCreatedOrRenamedTo) {
  std::string before = root_.All();
  // The list mixes shell syntax, names a tool would read as options ("-oops", "--prefix=/"), the
  // passwd separators colon and newline, a dot or digit in front, bytes outside ASCII and one byte
  // too many. A lone "$" is refused although "a$" is accepted below.
  const std::string_view refused[] = {"$(id)",
                                      "a`id`",
                                      "a;id",
                                      "..",
                                      "a/b",
                                      "-oops",
                                      "--prefix=/",
                                      "a b",
                                      "x:0:0",
                                      "a\nroot",
                                      "a$b",
                                      "$",
                                      "",
                                      ".hidden",
                                      "9lives",
                                      "caf\xC3\xA9",
                                      std::string_view(kLong33)};
  for (std::string_view name : refused) {
    SCOPED_TRACE(name);
    Status checked = users_->CheckAccountName(name);
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().message().find("is not a valid local account name"),
              std::string::npos);
    // Bob is a valid account, so these calls can fail only because of the new name.
    EXPECT_FALSE(users_->Rename("bob", name).has_value());
    EXPECT_FALSE(users_->ForceRename("bob", name, kConflictPattern, 3).has_value());
    EXPECT_FALSE(users_->Create(UserCtx{.Username = std::string(name)}, "").has_value());
  }
  EXPECT_EQ(root_.All(), before);

  // Good names reach the tools, one rename after the other.
  std::string current = "bob";
  // The order matters: each rename starts from the name before it, and the last one brings the
  // account back to "bob".
  for (std::string_view name :
       std::initializer_list<std::string_view>{"a$", "B.o-b_2", "_svc", kLong32, "bob"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(users_->CheckAccountName(name).has_value());
    ASSERT_TRUE(users_->Rename(current, name).has_value());
    // The home stays /home/bob under each of the names, since renaming does not move it.
    EXPECT_EQ(root_.Line("passwd", name), std::string(name) + ":x:1001:1001::/home/bob:/bin/bash");
    current = name;
  }
}

// A full name is data for usermod -c: the characters the account database
// gives a meaning to are cleaned, the rest arrives literally.
TEST_F(PlatformTest, FullNamesAreCleanedOfFieldSeparatorsAndControls) {
  struct Case {
    std::string_view given, stored;
  };
  // Colon and equals sign turn into a space, control characters vanish without one, and spaces at
  // the ends are cut, so "  ::  " becomes empty. Shell syntax stays as given because it means
  // nothing to the passwd file.
  const Case cases[] = {
      {"$(id); rm -rf /", "$(id); rm -rf /"},
      {"a:b", "a b"},
      {"Smith, John", "Smith John"},
      {"x=y", "x y"},
      {"line\nbreak\ttab\x7f", "linebreaktab"},
      {"bob:x:0:0:root:/root:/bin/bash", "bob x 0 0 root /root /bin/bash"},
      {"  ::  ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(users_->SetDisplayName("old", c.given).has_value());
    EXPECT_EQ(users_->GetDisplayName("old").value(), c.stored);
    // The raw line proves that the count of fields held: a colon let through would shift home and
    // shell, and a newline would begin another account.
    EXPECT_EQ(root_.Line("passwd", "old"),
              fmt::format("old:x:1003:1003:{}:/home/old:/bin/bash", c.stored));
  }
}

TEST_F(PlatformTest, SystemAccountsAreTheOnesOutsideTheNormalRangeInAnyLetterCase) {
  struct Case {
    std::string_view name;
    bool system;
  };
  // The fixture's login.defs sets the normal range to 1000 to 60000: svc (999) lies below it and
  // nobody (65534) above. A name without an account, even the empty one, is not a system account
  // and gives false, not an error.
  const Case cases[] = {{"root", true},     {"ROOT", true},   {"Root", true},   {"svc", true},
                        {"SVC", true},      {"nobody", true}, {"alice", false}, {"ALICE", false},
                        {"mallory", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(users_->IsSystemAccount(c.name).value(), c.system);
  }
  // This comes last because it ruins the root for further checks. Answering false here would pass
  // a system account off as a normal one.
  std::filesystem::remove(std::filesystem::path(root_.root()) / "etc/passwd");
  EXPECT_FALSE(users_->IsSystemAccount("alice").has_value()) << "an unreadable list is an error";
}

// Two accounts that one name matches ignoring case: the platform cannot tell
// which one the directory means, so it changes neither and says so.
TEST(PlatformCaseTest, ANameOfTwoAccountsIsRefused) {
  // Both kinds of clash are covered: alice and Alice are two normal accounts, while root is a
  // system account and Root, uid 1000, a normal one.
  ScratchRoot root(testing::AccountTable{
      .passwd = {"root:0:0:root",
                 "Root:1000:1000:", "alice:1001:1001:", "Alice:1002:1002:", "bob:1003:1003:"},
      .expiry = {},
      .groups = {"sudo:27:", "users:100:"}});
  auto sessions = std::make_shared<FakeSessions>();
  sessions->sessions = {{"a1", 1001}, {"a2", 1002}, {"r1", 1000}};
  auto users = NewUserPlatform({.system_root = root.root(), .sessions = sessions});
  std::string before = root.All();
  // ASSERT_FALSE returns only from this lambda, so the log is still read and checked after a
  // failure. The empty levels show that the error line needs no setting to appear.
  std::string log = LoggedDuring("", [&] {
    // An exact spelling does not win: "alice" is refused just like "ALICE", which matches neither
    // account exactly.
    for (std::string_view name : {"alice", "Alice", "ALICE", "Root", "root"}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(users->IsExists(name).has_value());
      EXPECT_FALSE(users->SetEnabled(name, false).has_value());
      EXPECT_FALSE(users->Modify(UserCtx{.Username = std::string(name)}).has_value());
      EXPECT_FALSE(users->Rename(name, "zed").has_value());
      Status out = users->Logout(name);
      ASSERT_FALSE(out.has_value());
      EXPECT_FALSE(Is(out.error(), ErrUserAlreadyLoggedOut())) << "an error, not 'no session'";
    }
  });
  EXPECT_NE(log.find("level=error msg=\"user 'alice' matches more than one local account"),
            std::string::npos)
      << log;
  EXPECT_EQ(root.All(), before);
  EXPECT_TRUE(sessions->Terminated().empty());
  // A name that matches one account still works.
  ASSERT_TRUE(users->SetEnabled("BOB", false).has_value());
  // Changed as "BOB" and read back as "bob": folding is fine as long as a single account matches.
  EXPECT_FALSE(users->GetEnabled("bob").value());
}

// The platform's lines belong to "lib_user_platform": its level in
// component.debug is the one that shows its debug lines.
TEST_F(PlatformTest, ItsLinesFollowTheLibUserPlatformLevel) {
  // Flips bob's state on each call, so there is a real change to make every time; setting the
  // state he already has might run no tool and log nothing.
  const auto ran_usermod = [&](std::string_view levels) {
    std::string log = LoggedDuring(levels, [&] {
      bool enabled = users_->GetEnabled("bob").value();
      EXPECT_TRUE(users_->SetEnabled("bob", !enabled).has_value());
    });
    return log.find("msg=\"run usermod --prefix") != std::string::npos;
  };
  EXPECT_TRUE(ran_usermod("lib_user_platform=5\n"));
  // The shorter name "lib_user" is a component of its own, and its level does not carry over to
  // "lib_user_platform".
  EXPECT_FALSE(ran_usermod("lib_user=5\n"));
  EXPECT_FALSE(ran_usermod(""));
}

TEST_F(PlatformTest, LogoutEndsEverySessionOfTheAccount) {
  // The session list is still empty. That is reported as an error of its own kind, so a caller can
  // tell it from a sign-out that failed.
  Status none = users_->Logout("alice");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrUserAlreadyLoggedOut()));

  sessions_->sessions = {{"b1", 1001}, {"a1", 1000}, {"a2", 1000}};
  ASSERT_TRUE(users_->Logout("Alice").has_value());
  // "Alice" is found as uid 1000; both of her sessions end in list order, and bob's b1, though
  // first in the list, is not touched.
  EXPECT_EQ(sessions_->Terminated(), (std::vector<std::string>{"a1", "a2"}));
}

TEST_F(PlatformTest, CreateAndRemove) {
  UserCtx dan{.Username = "dan", .DisplayName = "Dan D", .Privilege = "administrator"};
  // The empty string means that no password is given; with one, as for eve below, Create refuses.
  ASSERT_TRUE(users_->Create(dan, "").has_value());
  EXPECT_TRUE(users_->IsExists("dan").value());
  EXPECT_EQ(users_->GetDisplayName("dan").value(), "Dan D");
  EXPECT_EQ(users_->GetPrivilege("dan").value(), "administrator");
  EXPECT_FALSE(users_->Create(UserCtx{.Username = "eve"}, "secret").has_value());
  // The refusal must leave no half-made account behind.
  EXPECT_FALSE(users_->IsExists("eve").value());

  ASSERT_TRUE(users_->Remove(dan).has_value());
  // Existence is read from the account files again, so this shows that the passwd entry is really
  // gone.
  EXPECT_FALSE(users_->IsExists("dan").value());
}

TEST(SystemSessionsTest, ListingWorksWithoutLogind) {
  // Checked is only that listing gives no error: on a machine without logind
  // the list is empty, on one with logind it holds that machine's sessions.
  auto sessions = NewSystemSessions()->List();
  ASSERT_TRUE(sessions.has_value()) << sessions.error().message();
}

}  // namespace
}  // namespace dz::user::platform
