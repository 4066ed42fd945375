#include <gtest/gtest.h>

#include "tests/handler/sync_fixture.h"

namespace dz::handler {
namespace {

using protocol::UserInfo;
using testing::AccountTable;

// Accounts: root, the service account, and normal accounts for every row of
// the decision table.
AccountTable Accounts() {
  return AccountTable{
      .passwd = {"root:0:0:root", "duzezaverorur:1010:1010:", "alice:1000:1000:Alice",
                 "bob:1001:1001:Bob", "carol:1004:1004:", "old:1003:1003:Old",
                 "dave:1006:1006:Dave", "frank:1007:1007:Frank", "anna:1008:1008:Anna",
                 "guest:1009:1009:"},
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
  EXPECT_EQ(activities_.events,
            (std::vector<std::string>{"signed out bob", "disabled bob",
                                      "privilege carol general administrator", "renamed old olga",
                                      "signed out alice", "signed out dave", "disabled dave",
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
  sessions_->sessions = {{"s-root", 0}};
  Store({Row("u-root", "root", "administrator"), Row("u-svc", "duzezaverorur")});
  UserCtx disabled_root = Row("u-root", "root", "general");
  disabled_root.UserStatus = "Disabled";
  Apply({Info(disabled_root), Info(Row("u-svc", "duzezaverorur"), false)});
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

TEST(SyncHelpersTest, ExistsAndAnyCommonUser) {
  EXPECT_TRUE(exists("ALICE", {"bob", "alice"}));
  EXPECT_FALSE(exists("alice", {"alicia"}));
  std::vector<db::RandomDbUserCtx> rows{{.UserID = "u1"}, {.UserID = "u2"}};
  EXPECT_TRUE(anyCommonUser(rows, {"x", "u2"}));
  EXPECT_FALSE(anyCommonUser(rows, {"U1"}));
}

}  // namespace
}  // namespace dz::handler
