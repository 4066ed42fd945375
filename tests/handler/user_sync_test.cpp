#include <algorithm>

#include <gtest/gtest.h>

#include "tests/handler/sync_fixture.h"
#include "tests/support/log_capture.h"

namespace dz::handler {
namespace {

using protocol::UserInfo;
using testing::AccountTable;

// Accounts: root, the service account, and normal accounts for every row of
// the decision table.
AccountTable Accounts() {
  return AccountTable{
      .passwd = {"root:0:0:root", "svc:999:999:Service",
                 "duzezaverorur:1010:1010:", "alice:1000:1000:Alice", "bob:1001:1001:Bob",
                 "carol:1004:1004:", "old:1003:1003:Old", "dave:1006:1006:Dave",
                 "frank:1007:1007:Frank", "anna:1008:1008:Anna", "guest:1009:1009:"},
      .expiry = {},
      .groups = {"root:0:", "sudo:27:alice,frank", "users:100:bob,carol,old,dave,anna",
                 "alice:1000:", "bob:1001:"},
  };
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

class UserSyncTest : public testing::SyncFixture {
 protected:
  UserSyncTest() : SyncFixture(Accounts()) {}
  std::vector<UserCtx> SortedVerifierRows() {
    auto rows = verifier_.ListUsers().rows;
    std::sort(rows.begin(), rows.end(),
              [](const UserCtx& a, const UserCtx& b) { return a.UserID < b.UserID; });
    return rows;
  }
  void Apply(const std::vector<UserInfo>& users, std::string_view idType = "ID",
             const std::vector<std::string>& notFound = {},
             const std::vector<std::string>& forbidden = {}) {
    sync_->syncUsers(verifier_.ListUsers().rows, notFound, forbidden, users, idType);
  }
};

TEST_F(UserSyncTest, DecisionTableOneAnswer) {
  Store({Row("u-ghost", "ghost"), Row("u-bob", "bob"), Row("u-old", "old"),
         Row("u-alice", "alice", "administrator"), Row("u-dave", "dave"),
         Row("u-frank", "frank", "administrator")});
  sessions_->sessions = {{"s-bob", 1001}, {"s-alice", 1000}, {"s-dave", 1006}, {"s-frank", 1007}};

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
  // Stored passwords keep their mark; new users and the new password get it.
  EXPECT_EQ(RandomNames(),
            (std::vector<std::string>{"u-alice=alice*", "u-carol=carol*", "u-dave=dave",
                                      "u-frank=frank", "u-new=newbie*", "u-old=olga"}));
  // Removed users first, then the renames, then the rest user by user.
  EXPECT_EQ(activities_.events,
            (std::vector<std::string>{"signed out bob", "disabled bob", "renamed old olga",
                                      "privilege carol general administrator", "signed out alice",
                                      "signed out dave", "disabled dave",
                                      "privilege frank administrator sudo"}));
  EXPECT_EQ(sessions_->Terminated(),
            (std::vector<std::string>{"s-bob", "s-alice", "s-dave", "s-frank"}));
  EXPECT_EQ(broker_.done, (std::vector<std::string>{"frank", "dave", "alice", "olga", "carol",
                                                    "newbie", "forbidden bob", "forbidden ghost"}));

  EXPECT_EQ(root_.Line("passwd", "olga"), "olga:x:1003:1003:Old:/home/old:/bin/bash");
  EXPECT_EQ(root_.Line("passwd", "carol"), "carol:x:1004:1004:Carol C:/home/carol:/bin/bash");
  EXPECT_FALSE(platform_->GetEnabled("bob").value());
  EXPECT_FALSE(platform_->GetEnabled("dave").value());
  EXPECT_EQ(platform_->GetPrivilege("carol").value(), "administrator");
  EXPECT_EQ(platform_->GetPrivilege("frank").value(), "general");
}

TEST_F(UserSyncTest, SameAnswerAgainChangesNothing) {
  Store({Row("u-alice", "alice", "administrator")});
  Apply({Info(Row("u-alice", "alice", "administrator"))});
  std::string accounts = root_.All();
  Apply({Info(Row("u-alice", "alice", "administrator"))});
  EXPECT_TRUE(activities_.events.empty());
  EXPECT_EQ(root_.All(), accounts);
}

TEST_F(UserSyncTest, LetterCaseAloneIsNoRename) {
  Store({Row("u-anna", "anna")});
  Apply({Info(Row("u-anna", "Anna"))});
  EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u-anna=Anna"});
  EXPECT_EQ(root_.Line("passwd", "anna"), "anna:x:1008:1008:Anna:/home/anna:/bin/bash");
  EXPECT_TRUE(activities_.events.empty());
}

TEST_F(UserSyncTest, GuestIsSkippedButItsSignInReleased) {
  Apply({Info(Row("u-guest", "Guest", "administrator"))});
  EXPECT_TRUE(VerifierNames().empty());
  EXPECT_EQ(broker_.done, std::vector<std::string>{"Guest"});
  EXPECT_EQ(platform_->GetPrivilege("guest").value(), "general");
}

TEST_F(UserSyncTest, RemovedByNameWithoutRowOnlyRefusesTheSignIn) {
  Apply({}, "Username", {"Mallory"});
  EXPECT_EQ(broker_.done, std::vector<std::string>{"forbidden Mallory"});
  EXPECT_TRUE(activities_.events.empty());
}

TEST_F(UserSyncTest, SystemAccountsAreNeverTouched) {
  std::string before = root_.All();
  sessions_->sessions = {{"s-root", 0}, {"s-svc", 999}};
  Store({Row("u-root", "root", "administrator"), Row("u-svc", "svc", "administrator"),
         Row("u-agent", "duzezaverorur")});
  UserCtx disabled_root = Row("u-root", "toor", "general");  // renamed, demoted, disabled
  disabled_root.UserStatus = "Disabled";
  disabled_root.SrpSalt = "0000";
  Apply({Info(disabled_root), Info(Row("u-svc", "svc"), false),
         Info(Row("u-agent", "duzezaverorur"), false)});
  EXPECT_EQ(root_.All(), before);
  EXPECT_TRUE(sessions_->Terminated().empty());
}

TEST_F(UserSyncTest, CompletionsRunAfterTheWholeAnswerInsideTheLock) {
  std::vector<size_t> rows_seen;
  std::vector<bool> lock_free;
  broker_.on_done = [&](const UserCtx&) {
    rows_seen.push_back(verifier_.ListUsers().rows.size());
    lock_free.push_back(static_cast<bool>(lock_.TryLock(Duration::zero())));
    if (lock_free.back()) (void)lock_.Unlock();
  };
  UserCtx carol = Row("u-carol", "carol");
  carol.UserStatus = "Disabled";
  Apply({Info(Row("u-a", "a1")), Info(Row("u-b", "b1")), Info(carol)});
  EXPECT_EQ(rows_seen, (std::vector<size_t>{3, 3, 3}));
  EXPECT_EQ(lock_free, (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(platform_->GetEnabled("carol").value()) << "account work done before";
}

TEST_F(UserSyncTest, AStoppingServiceTouchesNothingAndReleasesNobody) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  UserSync stopping(UserSync::Deps{.users = *platform_,
                                   .verifier = verifier_,
                                   .random = random_,
                                   .broker = broker_,
                                   .activities = activities_,
                                   .lock = lock_,
                                   .ctx = ctx,
                                   .send = {}});
  stopping.syncUsers({}, {}, {}, {Info(Row("u-a", "a1"))}, "ID");
  EXPECT_TRUE(VerifierNames().empty());
  EXPECT_TRUE(broker_.done.empty());
  EXPECT_TRUE(stopping.SyncUser(false).has_value());
  EXPECT_TRUE(sent_.empty());
}

TEST_F(UserSyncTest, RemoteSyncAsksByIdAndByName) {
  // "ghost" has no local account any more; "alice" has a row; every other
  // local account is asked about by name.
  Store({Row("u-ghost", "ghost"), Row("u-alice", "alice")});
  ASSERT_TRUE(sync_->SyncUser(true).has_value());  // first call: nothing known, so remote
  EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u-alice=alice"});
  EXPECT_EQ(RandomNames(), std::vector<std::string>{"u-alice=alice"});
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].channel, "user");
  EXPECT_EQ(sent_[0].payload, R"({"users":[{"id":"u-alice","version":1}],"idType":"ID"})");
  EXPECT_EQ(sent_[1].payload,
            R"({"users":[{"id":"bob","version":0},{"id":"carol","version":0},)"
            R"({"id":"old","version":0},{"id":"dave","version":0},{"id":"frank","version":0},)"
            R"({"id":"anna","version":0}],"idType":"Username"})");
}

// The rows of users whose account has gone leave each store in one
// transaction: a store that refuses one of them keeps them all, and the
// synchronisation stops there, asking the directory nothing.
TEST_F(UserSyncTest, GoneAccountsLeaveEachStoreAllOrNothing) {
  for (bool verifier_fails : {true, false}) {
    SCOPED_TRACE(verifier_fails ? "verifier store fails" : "random-key store fails");
    ASSERT_TRUE(verifier_.Apply(verifier_.ListUsers().rows, {}));
    ASSERT_TRUE(random_.Apply(random_.ListUsers().rows, {}));
    Store({Row("u-ghost", "ghost"), Row("u-ghost2", "ghost2"), Row("u-alice", "alice")});
    const std::string refuse = fmt::format(
        "CREATE TRIGGER refuse BEFORE DELETE ON {} WHEN OLD.userid='u-ghost2' "
        "BEGIN SELECT RAISE(ABORT, 'store keeps u-ghost2'); END;",
        verifier_fails ? "user_table" : "user");
    if (verifier_fails) {
      ExecOnVerifier(refuse);
    } else {
      ExecOnRandom(refuse);
    }
    sent_.clear();
    dz::testing::LogCapture log;
    EXPECT_FALSE(sync_->SyncUser(false).has_value());
    EXPECT_TRUE(log.Has(verifier_fails ? "VerifierDb Delete failed u-ghost,u-ghost2"
                                       : "RandomDb Delete failed u-ghost,u-ghost2"))
        << log.Text();
    const std::vector<std::string> all{"u-alice=alice", "u-ghost2=ghost2", "u-ghost=ghost"};
    EXPECT_EQ(RandomNames(), all);
    EXPECT_EQ(VerifierNames(), verifier_fails ? all : std::vector<std::string>{"u-alice=alice"});
    EXPECT_TRUE(sent_.empty());
    if (verifier_fails) {
      ExecOnVerifier("DROP TRIGGER refuse;");
    } else {
      ExecOnRandom("DROP TRIGGER refuse;");
    }
  }
}

TEST_F(UserSyncTest, LocalSyncModifiesWithoutActivitiesUntilANewAccountAppears) {
  ASSERT_TRUE(sync_->SyncUser(true).has_value());
  sent_.clear();
  UserCtx bob = Row("u-bob", "bob", "administrator");
  bob.UserStatus = "Disabled";
  Store({bob});
  ASSERT_TRUE(sync_->SyncUser(true).has_value());
  EXPECT_TRUE(sent_.empty());
  EXPECT_FALSE(platform_->GetEnabled("bob").value());
  EXPECT_EQ(platform_->GetPrivilege("bob").value(), "administrator");
  EXPECT_TRUE(activities_.events.empty());
  EXPECT_TRUE(sessions_->Terminated().empty());

  ASSERT_TRUE(platform_->Create(UserCtx{.Username = "zoe"}, "").has_value());
  ASSERT_TRUE(sync_->SyncUser(true).has_value());
  ASSERT_EQ(sent_.size(), 2u);  // remote again
  EXPECT_EQ(sent_[1].payload.find(R"({"id":"zoe","version":0})") != std::string::npos, true);
}

// The user id the scratch machine gave the account `name`.
int64_t UidOf(const testing::ScratchRoot& root, std::string_view name) {
  std::string line = root.Line("passwd", name);
  size_t a = line.find(':', line.find(':') + 1) + 1;
  return std::stoll(line.substr(a, line.find(':', a) - a));
}

// A directory name that fails the platform's account-name rule never
// becomes an account name: the rename is refused with an error line, no
// activity is recorded, nobody is signed out for it, and both rows keep the
// name the account carries. Good names go through.
TEST_F(UserSyncTest, RenamesToNamesTheMachineRefusesChangeNothing) {
  Store({Row("u-bob", "bob")});
  Apply({Info(Row("u-bob", "bob"))});  // the account takes the stored full name
  sessions_->sessions = {{"s-bob", 1001}};
  std::string before = root_.All();
  const std::string refused[] = {
      "$(id)", "a`id`", "a;id", "..", "a/b", "-oops", std::string(33, 'a'), "a$b"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    dz::testing::LogCapture log;
    UserCtx renamed = Row("u-bob", name);
    renamed.DisplayName = "bob";
    Apply({Info(renamed)});
    EXPECT_TRUE(log.Has(fmt::format("Failed to rename user '{}' to '{}'", "bob", name)))
        << log.Text();
    EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u-bob=bob"});
    EXPECT_EQ(RandomNames(), std::vector<std::string>{"u-bob=bob"});
    EXPECT_EQ(root_.All(), before);
    EXPECT_TRUE(activities_.events.empty());
    EXPECT_TRUE(sessions_->Terminated().empty());
  }
  std::string current = "bob";
  for (const std::string& name :
       {std::string("a$"), std::string("Bo.b-2_"), std::string(32, 'b')}) {
    SCOPED_TRACE(name);
    activities_.events.clear();
    Apply({Info(Row("u-bob", name))});
    EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u-bob=" + name});
    EXPECT_EQ(RandomNames(), std::vector<std::string>{"u-bob=" + name});
    EXPECT_EQ(UidOf(root_, name), 1001);
    EXPECT_EQ(activities_.events,
              std::vector<std::string>{fmt::format("renamed {} {}", current, name)});
    current = name;
  }
}

// The sequence that left an account enabled for good: the directory renames
// asmith to "-oops" (refused), then removes the user; the account asmith is
// signed out and disabled. A disabled status under the refused name reaches
// it the same way.
TEST_F(UserSyncTest, ARefusedRenameStillLetsALaterDisableReachTheAccount) {
  for (bool by_status : {false, true}) {
    SCOPED_TRACE(by_status ? "disabled status" : "removed from the directory");
    std::string name = by_status ? "bsmith" : "asmith";
    ASSERT_TRUE(platform_->Create(UserCtx{.Username = name}, ""));
    sessions_->sessions = {{"s-" + name, UidOf(root_, name)}};
    activities_.events.clear();
    Store({Row("u-" + name, name)});

    UserCtx renamed = Row("u-" + name, "-oops");
    Apply({Info(renamed)});
    EXPECT_TRUE(platform_->GetEnabled(name).value());
    ASSERT_TRUE(platform_->IsExists(name).value());

    if (by_status) {
      renamed.UserStatus = "Disabled";
      Apply({Info(renamed)});
    } else {
      Apply({}, "ID", {}, {"u-" + name});
    }
    EXPECT_FALSE(platform_->GetEnabled(name).value());
    ASSERT_FALSE(sessions_->Terminated().empty());
    EXPECT_EQ(sessions_->Terminated().back(), "s-" + name);
    EXPECT_EQ(activities_.events,
              (std::vector<std::string>{"signed out " + name, "disabled " + name}));
    EXPECT_EQ(root_.Line("passwd", "-oops"), "");
  }
}

// The sequence that froze an administrator's account: the directory renames
// her to a name the machine refuses (guest, the service account, a system
// account, a look-alike), then disables her, demotes her and gives her a new
// password. The rename is refused with one error line; her account is
// signed out, disabled and demoted all the same, and her rows carry the new
// verifier and status under the name the account has, so the old password
// no longer signs in offline. The account "guest" is never touched.
TEST_F(UserSyncTest, ARenameToARefusedNameStillDisablesAndDemotesTheAccount) {
  const std::string guest_before = root_.Line("passwd", "guest") + root_.Line("shadow", "guest");
  const std::string refused[] = {"Guest", "gue\xC5\xBFt", "DUZEZAVERORUR", "root",
                                 "ROOT",  "root.",        "admin0."};
  int n = 0;
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    const std::string account = fmt::format("admin{}", n), id = fmt::format("u-admin{}", n++);
    ASSERT_TRUE(platform_->Create(UserCtx{.Username = account}, ""));
    ASSERT_TRUE(platform_->SetPrivilege(account, "administrator"));
    sessions_->sessions = {{"s-" + account, UidOf(root_, account)}};
    Store({Row(id, account, "administrator")});
    activities_.events.clear();

    dz::testing::LogCapture log;
    Apply({Info(Row(id, name, "administrator"))});
    const std::string text = log.Text(),
                      line = fmt::format("Failed to rename user '{}' to '{}'", account, name);
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "one error line: " << text;
    EXPECT_TRUE(platform_->GetEnabled(account).value());

    UserCtx changed = Row(id, name, "general");
    changed.UserStatus = "Disabled";
    changed.SrpSalt = "ef56";
    changed.SrpVerifier = "0a0b";
    Apply({Info(changed)});
    EXPECT_FALSE(platform_->GetEnabled(account).value());
    EXPECT_EQ(platform_->GetPrivilege(account).value(), "general");
    EXPECT_EQ(sessions_->Terminated().back(), "s-" + account);
    EXPECT_EQ(activities_.events,
              (std::vector<std::string>{"signed out " + account, "disabled " + account,
                                        "privilege " + account + " administrator general"}));
    auto stored = LocalRecord(account);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->Username, account);
    EXPECT_EQ(stored->SrpVerifier, "0a0b");
    EXPECT_EQ(stored->UserStatus, "Disabled");
  }
  EXPECT_EQ(root_.Line("passwd", "guest") + root_.Line("shadow", "guest"), guest_before);
  EXPECT_EQ(root_.Line("passwd", "root."), "");
}

// A new directory user under an excluded name is still skipped: no rows, no
// account work.
TEST_F(UserSyncTest, ANewUserUnderAnExcludedNameIsSkipped) {
  std::string before = root_.All();
  Apply({Info(Row("u-new", "gue\xC5\xBFt", "administrator")),
         Info(Row("u-agent", "DUZEZAVERORUR", "administrator"))});
  EXPECT_TRUE(VerifierNames().empty());
  EXPECT_TRUE(RandomNames().empty());
  EXPECT_EQ(root_.All(), before);
}

// A rename that fails on the machine (here its sign-out fails) keeps the old
// name in both stores; the user's account still gets the rest of the
// answer, and once the machine works again the next answer renames it.
TEST_F(UserSyncTest, AFailedRenameKeepsTheOldNameAndTheNextAnswerRenames) {
  Store({Row("u-old", "old")});
  sessions_->sessions = {{"s-old", 1003}};
  sessions_->refuse_terminate = true;
  UserCtx olga = Row("u-old", "olga", "administrator");
  olga.DisplayName = "Olga";
  dz::testing::LogCapture log;
  Apply({Info(olga)});
  EXPECT_TRUE(log.Has("Failed to logout user old")) << log.Text();
  EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u-old=old"});
  EXPECT_EQ(RandomNames(), std::vector<std::string>{"u-old=old"});
  EXPECT_EQ(root_.Line("passwd", "olga"), "");
  EXPECT_EQ(platform_->GetPrivilege("old").value(), "administrator");
  EXPECT_EQ(platform_->GetDisplayName("old").value(), "Olga");

  sessions_->refuse_terminate = false;
  activities_.events.clear();
  Apply({Info(olga)});
  EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u-old=olga"});
  EXPECT_EQ(RandomNames(), std::vector<std::string>{"u-old=olga"});
  EXPECT_EQ(UidOf(root_, "olga"), 1003);
  EXPECT_EQ(activities_.events, std::vector<std::string>{"renamed old olga"});
}

// A sign-out that fails does not keep a removed or disabled user's account
// enabled: the failure is logged and the account is disabled all the same.
TEST_F(UserSyncTest, AFailedSignOutStillDisablesTheAccount) {
  Store({Row("u-bob", "bob"), Row("u-dave", "dave")});
  sessions_->sessions = {{"s-bob", 1001}, {"s-dave", 1006}};
  sessions_->refuse_terminate = true;
  UserCtx dave = Row("u-dave", "dave");
  dave.UserStatus = "Disabled";
  dz::testing::LogCapture log;
  Apply({Info(dave)}, "ID", {}, {"u-bob"});
  EXPECT_TRUE(log.Has("user.Logout bob")) << log.Text();
  EXPECT_TRUE(log.Has("Failed to logout user dave")) << log.Text();
  EXPECT_FALSE(platform_->GetEnabled("bob").value());
  EXPECT_FALSE(platform_->GetEnabled("dave").value());
  EXPECT_EQ(activities_.events, (std::vector<std::string>{"disabled bob", "disabled dave"}));
  EXPECT_EQ(VerifierNames(), std::vector<std::string>{"u-dave=dave"});
}

// One store refusing its write leaves both stores as they were before the
// answer (the verifier rows are put back when the random-key store fails),
// the account work is still done, and the next answer, once the store
// works, brings both stores in line without repeating the rename.
TEST_F(UserSyncTest, AStoreFailureLeavesBothStoresAsTheyWere) {
  for (bool verifier_fails : {true, false}) {
    SCOPED_TRACE(verifier_fails ? "verifier store fails" : "random-key store fails");
    const std::string refuse_new = fmt::format(
        "CREATE TRIGGER refuse_new BEFORE INSERT ON {} WHEN NEW.userid='u-new' "
        "BEGIN SELECT RAISE(ABORT, 'store refuses u-new'); END;",
        verifier_fails ? "user_table" : "user");
    std::string old_name = verifier_fails ? "old" : "olga";
    std::string new_name = verifier_fails ? "olga" : "olivia";
    ASSERT_TRUE(verifier_.Apply(verifier_.ListUsers().rows, {}));
    ASSERT_TRUE(random_.Apply(random_.ListUsers().rows, {}));
    Store({Row("u-old", old_name), Row("u-bob", "bob"), Row("u-ghost", "ghost")});
    ASSERT_TRUE(platform_->SetEnabled("bob", true));
    if (verifier_fails) {
      ExecOnVerifier(refuse_new);
    } else {
      ExecOnRandom(refuse_new);
    }
    auto verifier_before = SortedVerifierRows();
    auto random_before = random_.ListUsers().rows;
    UserCtx bob = Row("u-bob", "bob");
    bob.UserStatus = "Disabled";
    std::vector<UserInfo> answer{Info(Row("u-new", "newbie")), Info(Row("u-old", new_name)),
                                 Info(bob)};
    activities_.events.clear();
    dz::testing::LogCapture log;
    Apply(answer, "ID", {}, {"u-ghost"});
    EXPECT_TRUE(log.Has(verifier_fails ? "fail to insert into verifier db"
                                       : "fail to insert into random db"))
        << log.Text();
    EXPECT_TRUE(log.Has(verifier_fails ? "VerifierDb Delete failed u-ghost"
                                       : "RandomDb Delete failed u-ghost"))
        << log.Text();
    EXPECT_EQ(SortedVerifierRows(), verifier_before);
    EXPECT_EQ(random_.ListUsers().rows, random_before);
    // A sign-in waiting for this answer goes on with it, and the log says
    // that its offline copy is missing.
    EXPECT_NE(std::find(broker_.done.begin(), broker_.done.end(), "newbie"), broker_.done.end());
    EXPECT_TRUE(
        log.Has("newbie signs in with the directory's answer, but its verifier row was "
                "not stored"))
        << log.Text();
    // The machine follows the directory regardless.
    EXPECT_EQ(UidOf(root_, new_name), 1003);
    EXPECT_FALSE(platform_->GetEnabled("bob").value());
    EXPECT_EQ(activities_.events,
              (std::vector<std::string>{fmt::format("renamed {} {}", old_name, new_name),
                                        "disabled bob"}));

    if (verifier_fails) {
      ExecOnVerifier("DROP TRIGGER refuse_new;");
    } else {
      ExecOnRandom("DROP TRIGGER refuse_new;");
    }
    activities_.events.clear();
    Apply(answer, "ID", {}, {"u-ghost"});
    EXPECT_EQ(VerifierNames(),
              (std::vector<std::string>{"u-bob=bob", "u-new=newbie", "u-old=" + new_name}));
    EXPECT_EQ(RandomNames(),
              (std::vector<std::string>{"u-bob=bob", "u-new=newbie*", "u-old=" + new_name}));
    EXPECT_TRUE(activities_.events.empty()) << activities_.events.front();
  }
}

TEST(SyncHelpersTest, ExistsAndAnyCommonUser) {
  EXPECT_TRUE(exists("ALICE", {"bob", "alice"}));
  EXPECT_FALSE(exists("alice", {"alicia"}));
  std::vector<db::RandomDbUserCtx> rows{{.UserID = "u1"}, {.UserID = "u2"}};
  EXPECT_TRUE(anyCommonUser(rows, {"x", "u2"}));
  EXPECT_FALSE(anyCommonUser(rows, {"U1"}));
}

}  // namespace
}  // namespace dz::handler
