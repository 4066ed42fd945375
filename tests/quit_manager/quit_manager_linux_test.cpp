/*
 * Runs QuitManager over Linux account tables in a scratch root. Start builds the tables, then the
 * user platform that reads them, then the manager on top. Track writes the enabled state of the
 * named accounts to a "quit_manager" file, and DoQuit re-enables administrators before it puts the
 * recorded accounts back. What Track saw before DoQuit therefore decides where a tracked account
 * ends; with no Track call there is nothing to go back to.
 */
#include "lib/quit_manager/quit_manager.h"

#include <gtest/gtest.h>

#include "lib/user/platform/platform.h"
#include "tests/user/platform/account_fixture.h"

namespace dz::quit_manager {
namespace {

using testing::AccountTable;
using testing::ScratchRoot;
using testing::TempDir;

// The service account and three administrators, all disabled but the
// service account (unless a test says otherwise), and two ordinary users.
AccountTable RemovalAccounts(bool alice_enabled) {
  std::vector<std::pair<std::string, std::string>> expiry = {
      {"erin", "1"}, {"bob", "1"}, {"tom", "1"}};
  // An expiry entry of "1" makes an account read as disabled, so leaving alice out of the list is
  // what enables her.
  if (!alice_enabled) expiry.emplace_back("alice", "1");
  // erin appears in no member list: her administrator role rests on primary group 27, the gid of
  // sudo, while alice and tom are listed members.
  return AccountTable{
      .passwd = {"root:0:0:root", "duzezaverorur:1010:1010:", "alice:1000:1000:", "erin:1005:27:",
                 "tom:1006:1006:", "bob:1001:1001:", "carol:1004:1004:"},
      .expiry = expiry,
      .groups = {"root:0:", "sudo:27:alice,duzezaverorur,tom", "users:100:bob,carol",
                 "duzezaverorur:1010:", "alice:1000:", "tom:1006:", "bob:1001:", "carol:1004:"},
  };
}

class QuitManagerTest : public ::testing::Test {
 protected:
  void Start(bool alice_enabled, std::vector<std::string> tracked) {
    root_ = std::make_unique<ScratchRoot>(RemovalAccounts(alice_enabled));
    users_ = user::platform::NewUserPlatform({.system_root = root_->root()});
    std::string folder = data_.path().string();
    // The resolver copies the folder string, because it is kept in the options and called after
    // Start has returned.
    manager_ = std::make_unique<QuitManager>(
        *users_, lock_, Context::Background(),
        QuitManager::Options{.resolve = [folder](std::string_view name) -> Result<std::string> {
                               return folder + "/" + std::string(name);
                             },
                             .tracked_accounts = std::move(tracked)});
  }
  std::string TrackingFile() { return testing::ReadText(data_.path() / "quit_manager"); }
  bool Enabled(std::string_view name) { return users_->GetEnabled(name).value(); }

  // Members are destroyed in reverse order, so the manager goes before the platform, lock and
  // folder it was built on.
  TempDir data_;
  utils::SystemLock lock_ = utils::SystemLock::AtPath(data_.Sub("lock"));
  std::unique_ptr<ScratchRoot> root_;
  std::unique_ptr<user::UserInterface> users_;
  std::unique_ptr<QuitManager> manager_;
};

TEST_F(QuitManagerTest, TrackRecordsTheFirstStateOnly) {
  Start(false, {"tom"});
  ASSERT_TRUE(manager_->Track().has_value());
  EXPECT_EQ(TrackingFile(), R"({"user_map":{"tom":{"enabled":false}}})");

  // tom is now enabled, yet the file must keep false: a newer state would replace the one DoQuit
  // has to return to.
  ASSERT_TRUE(users_->SetEnabled("tom", true).has_value());
  ASSERT_TRUE(manager_->Track().has_value());
  EXPECT_EQ(TrackingFile(), R"({"user_map":{"tom":{"enabled":false}}})");
}

TEST_F(QuitManagerTest, TheBuiltInRootIsNeverTracked) {
  // root is a system account, invisible to the platform.
  Start(false, {std::string(user::platform::BuiltinAdministrator())});
  ASSERT_TRUE(manager_->Track().has_value());
  EXPECT_EQ(TrackingFile(), R"({"user_map":{}})");

  std::string before = root_->All();
  manager_->recoverTracked();
  EXPECT_EQ(root_->All(), before);
}

TEST_F(QuitManagerTest, AnEnabledAdministratorLeftMeansNothingChanges) {
  // alice is a sudo member and enabled, so DoQuit must leave even the disabled erin and tom alone.
  Start(true, {"tom"});
  ASSERT_TRUE(manager_->Track().has_value());
  std::string before = root_->All();
  manager_->DoQuit();
  EXPECT_EQ(root_->All(), before);
}

TEST_F(QuitManagerTest, OnlyTheServiceAccountLeftReEnablesAdminsThenRestoresTracked) {
  Start(false, {"tom"});
  ASSERT_TRUE(manager_->Track().has_value());  // tom recorded disabled
  manager_->DoQuit();
  EXPECT_TRUE(Enabled("alice"));
  EXPECT_TRUE(Enabled("erin"));  // an administrator through the primary group
  EXPECT_FALSE(Enabled("tom"));  // re-enabled, then back to its recorded state
  EXPECT_FALSE(Enabled("bob"));  // not an administrator
  EXPECT_TRUE(Enabled("duzezaverorur"));
  EXPECT_EQ(TrackingFile(), R"({"user_map":{"tom":{"enabled":false}}})");
}

TEST_F(QuitManagerTest, WithoutATrackingFileAdministratorsAreStillReEnabled) {
  Start(false, {"tom"});
  // Track is skipped on purpose: tom ends enabled here, whereas a recorded state would have
  // disabled him again.
  manager_->DoQuit();
  EXPECT_TRUE(Enabled("alice"));
  EXPECT_TRUE(Enabled("erin"));
  EXPECT_TRUE(Enabled("tom"));
  EXPECT_EQ(TrackingFile(), "<missing>");
}

TEST_F(QuitManagerTest, AStoppingServiceChangesNothing) {
  Start(false, {"tom"});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the manager exists. The accounts are those that DoQuit re-enables elsewhere,
  // so unchanged tables can be put down to the context.
  cancel();
  QuitManager stopping(*users_, lock_, ctx, {.resolve = utils::DataFolderResolver()});
  std::string before = root_->All();
  stopping.DoQuit();
  EXPECT_EQ(root_->All(), before);
}

}  // namespace
}  // namespace dz::quit_manager
