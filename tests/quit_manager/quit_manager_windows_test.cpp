// Device removal on Windows, over the in-memory account database: the
// built-in administrator is the RID-500 account, here under its French
// name, and is tracked, counted and restored by that RID.

#include <gtest/gtest.h>

#include "lib/quit_manager/quit_manager.h"
#include "lib/user/platform/platform.h"
#include "tests/support/fakes/user_fake_windows.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace dz::quit_manager {
namespace {

using testing::FakeAccountDb;
using testing::MakeFakeUser;
using testing::ScopedAccountFake;
using testing::TempDir;

constexpr char kBuiltin[] = "Administrateur";

class QuitManagerWindowsTest : public ::testing::Test {
 protected:
  // The service account (enabled) and three administrators, disabled but
  // alice when asked; two ordinary users; the built-in administrator
  // enabled or not.
  void Start(bool alice_enabled, bool builtin_enabled, bool with_builtin = true) {
    db_.admins_group = "Administrateurs";
    db_.users_group = "Utilisateurs";
    if (with_builtin) {
      db_.AddBuiltinAccounts(kBuiltin);
      db_.users.front().disabled = !builtin_enabled;
    }
    const std::string admins = db_.admins_group, users = db_.users_group;
    db_.AddUser(MakeFakeUser("duzezaverorur", "", false, 0, {admins}));
    db_.AddUser(MakeFakeUser("alice", "", !alice_enabled, 0, {admins}));
    db_.AddUser(MakeFakeUser("erin", "", true, 0, {admins}));
    db_.AddUser(MakeFakeUser("tom", "", true, 0, {admins}));
    db_.AddUser(MakeFakeUser("bob", "", true, 0, {users}));
    db_.AddUser(MakeFakeUser("carol", "", false, 0, {users}));
    users_ = user::platform::NewUserPlatform({});
    std::string folder = data_.path().string();
    manager_ = std::make_unique<QuitManager>(
        *users_, lock_, Context::Background(),
        QuitManager::Options{.resolve = [folder](std::string_view name) -> Result<std::string> {
          return folder + "/" + std::string(name);
        }});
  }
  std::string TrackingFile() { return testing::ReadText(data_.path() / "quit_manager"); }
  bool Disabled(std::string_view name) {
    auto lock = db_.Lock();
    return db_.Find(name)->disabled;
  }

  TempDir data_;
  utils::SystemLock lock_ = utils::SystemLock::AtPath(data_.Sub("lock"));
  FakeAccountDb db_;
  ScopedAccountFake fake_{db_};
  std::unique_ptr<user::UserInterface> users_;
  std::unique_ptr<QuitManager> manager_;
};

TEST_F(QuitManagerWindowsTest, TheProductTracksNoAccountByName) {
  EXPECT_EQ(user::platform::BuiltinAdministrator(), "");
}

// First approval with the built-in administrator disabled: recorded under
// its own name; a later approval leaves the file as it is.
TEST_F(QuitManagerWindowsTest, TrackRecordsTheRid500AccountOnceUnderItsName) {
  Start(true, false);
  ASSERT_TRUE(manager_->Track().has_value());
  EXPECT_EQ(TrackingFile(), R"({"user_map":{"Administrateur":{"enabled":false}}})");
  ASSERT_TRUE(users_->SetBuiltinAdministratorEnabled(true).has_value());
  ASSERT_TRUE(manager_->Track().has_value());
  EXPECT_EQ(TrackingFile(), R"({"user_map":{"Administrateur":{"enabled":false}}})");
}

// No RID-500 account: an ordinary account that happens to be called
// "Administrator" is not it; nothing is recorded and nothing restored.
TEST_F(QuitManagerWindowsTest, NoRid500AccountRecordsNothing) {
  Start(true, false, /*with_builtin=*/false);
  db_.AddUser(MakeFakeUser("Administrator", "", true, 0, {db_.users_group}));
  ASSERT_TRUE(manager_->Track().has_value());
  EXPECT_EQ(TrackingFile(), R"({"user_map":{}})");
  manager_->recoverTracked();
  EXPECT_TRUE(Disabled("Administrator"));
}

TEST_F(QuitManagerWindowsTest, AnEnabledAdministratorLeftMeansNothingChanges) {
  for (bool builtin_left : {false, true}) {
    SCOPED_TRACE(builtin_left ? "the built-in administrator" : "a directory user");
    db_.users.clear();
    Start(!builtin_left, builtin_left);
    ASSERT_TRUE(manager_->Track().has_value());
    std::string before = db_.Dump();
    testing::LogCapture log;
    manager_->DoQuit();
    EXPECT_EQ(db_.Dump(), before);
    EXPECT_TRUE(log.Has(fmt::format("DoQuit: There's an enabled admin ({}), skip",
                                    builtin_left ? kBuiltin : "alice")))
        << log.Text();
    std::filesystem::remove(data_.path() / "quit_manager");
  }
}

// Only the service account is enabled: every disabled administrator comes
// back, the built-in one through its own call, and then the built-in one
// returns to its recorded state (disabled).
TEST_F(QuitManagerWindowsTest, OnlyTheServiceAccountLeftReEnablesAdminsThenRestoresTracked) {
  Start(false, false);
  ASSERT_TRUE(manager_->Track().has_value());
  testing::LogCapture log;
  manager_->DoQuit();
  EXPECT_TRUE(log.Has("DoQuit: There's no enabled admin, do quit")) << log.Text();
  EXPECT_TRUE(log.Has(fmt::format("enableAdmins: re-enable {}", kBuiltin))) << log.Text();
  EXPECT_TRUE(log.Has(fmt::format("DoQuitRecover for {}, {{false}}", kBuiltin))) << log.Text();
  EXPECT_FALSE(Disabled("alice"));
  EXPECT_FALSE(Disabled("erin"));
  EXPECT_FALSE(Disabled("tom"));
  EXPECT_TRUE(Disabled("bob"));  // not an administrator
  EXPECT_TRUE(Disabled(kBuiltin));
  EXPECT_FALSE(Disabled("duzezaverorur"));
  EXPECT_EQ(TrackingFile(), R"({"user_map":{"Administrateur":{"enabled":false}}})");
}

TEST_F(QuitManagerWindowsTest, WithoutATrackingFileAdministratorsAreStillReEnabled) {
  Start(false, false);
  testing::LogCapture log;
  manager_->DoQuit();
  EXPECT_TRUE(log.Has("recoverTracked: ReadFileToStruct failed")) << log.Text();
  EXPECT_FALSE(Disabled("alice"));
  EXPECT_FALSE(Disabled(kBuiltin)) << "the built-in administrator is one of them";
  EXPECT_EQ(TrackingFile(), "<missing>");
}

TEST_F(QuitManagerWindowsTest, AStoppingServiceChangesNothing) {
  Start(false, false);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  QuitManager stopping(*users_, lock_, ctx, {.resolve = utils::DataFolderResolver()});
  std::string before = db_.Dump();
  stopping.DoQuit();
  EXPECT_EQ(db_.Dump(), before);
}

}  // namespace
}  // namespace dz::quit_manager
