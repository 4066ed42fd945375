// The synchronisation engine on real stores (a keyed verifier database and
// a random-key database in a scratch folder) and the account platform on a
// scratch root, with recorders for the engine's other collaborators.

#ifndef DZ_TESTS_HANDLER_SYNC_FIXTURE_H_
#define DZ_TESTS_HANDLER_SYNC_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/db/sql.h"
#include "lib/handler/user_sync.h"
#include "tests/user/platform/account_fixture.h"

namespace dz::handler::testing {

using dz::testing::AccountTable;
using dz::testing::FakeSessions;
using dz::testing::ScratchRoot;
using dz::testing::TempDir;

class RecordedActivities : public UserActivities {
 public:
  void AddUserSignedOut(std::string_view n) override { add(fmt::format("signed out {}", n)); }
  void AddUserDisabled(std::string_view n) override { add(fmt::format("disabled {}", n)); }
  void AddUserEnabled(std::string_view n) override { add(fmt::format("enabled {}", n)); }
  void AddUserRenamed(std::string_view o, std::string_view n) override {
    add(fmt::format("renamed {} {}", o, n));
  }
  void AddUserPrivilegeChanged(std::string_view n, std::string_view o,
                               std::string_view p) override {
    add(fmt::format("privilege {} {} {}", n, o, p));
  }
  std::vector<std::string> events;

 private:
  void add(std::string e) { events.push_back(std::move(e)); }
};

// Records every completion; `on_done` runs inside Done.
class RecordedBroker : public login_manager::ILoginManager {
 public:
  void Done(const UserCtx& ctx, bool forbidden) override {
    if (on_done) on_done(ctx);
    done.push_back(fmt::format("{}{}", forbidden ? "forbidden " : "", ctx.Username));
  }
  Result<UserCtx> Request(std::string_view, Duration) override {
    return Fail(login_manager::ErrLoginRequestTimeout);
  }
  std::vector<std::string> done;
  std::function<void(const UserCtx&)> on_done;
};

struct Sent {
  std::string channel, payload;
};

// The stores, the recorders and the engine, on the account platform given.
class SyncStores : public ::testing::Test {
 protected:
  explicit SyncStores(std::unique_ptr<user::UserInterface> platform)
      : platform_(std::move(platform)) {
    std::string key_bytes(32, '\x5a');
    EXPECT_TRUE(key_.Set(key_bytes));
    EXPECT_TRUE(verifier_.InitWithPath(key_, data_.Sub("verifier.db")));
    EXPECT_TRUE(random_.InitWithPath(data_.Sub("random.db")));
    sync_ = std::make_unique<UserSync>(UserSync::Deps{
        .users = *platform_,
        .verifier = verifier_,
        .random = random_,
        .broker = broker_,
        .activities = activities_,
        .lock = lock_,
        .ctx = Context::Background(),
        .send = [this](std::string_view channel, const OrderedJson& payload) -> Status {
          sent_.push_back({std::string(channel), ToJsonText(payload)});
          return Ok();
        }});
  }

  std::vector<std::string> VerifierNames() {
    std::vector<std::string> out;
    for (const UserCtx& u : verifier_.ListUsers().rows) out.push_back(u.UserID + "=" + u.Username);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> RandomNames() {
    std::vector<std::string> out;
    for (const auto& u : random_.ListUsers().rows)
      out.push_back(fmt::format("{}={}{}", u.UserID, u.Username, u.PwDirty ? "*" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The record the sign-in's local lookup finds for `name`: the random-key
  // row gives the user id, the id the verifier row.
  Result<UserCtx> LocalRecord(std::string_view name) {
    auto row = random_.GetUser("", name);
    if (!row) return Fail(row.error());
    return verifier_.GetByUserID(row->UserID);
  }
  // Runs `sql` on a store's file through a connection of its own (a trigger
  // that makes the store refuse a write, for instance).
  void ExecOnVerifier(const std::string& sql) {
    auto hex = key_.NewHexString();
    ASSERT_TRUE(hex);
    auto conn = db::Connection::Open(data_.Sub("verifier.db"), *hex);
    ASSERT_TRUE(key_.DestroyHexString());
    ASSERT_TRUE(conn) << conn.error().message();
    auto lock = (*conn)->Lock();
    ASSERT_TRUE((*conn)->ExecScript(sql));
  }
  void ExecOnRandom(const std::string& sql) {
    auto conn = db::Connection::Open(data_.Sub("random.db"));
    ASSERT_TRUE(conn) << conn.error().message();
    auto lock = (*conn)->Lock();
    ASSERT_TRUE((*conn)->ExecScript(sql));
  }

  // Stores rows as an earlier answer would have.
  void Store(const std::vector<UserCtx>& users) {
    ASSERT_TRUE(verifier_.Insert(users));
    std::vector<db::RandomDbUserCtx> rows;
    for (const UserCtx& u : users)
      rows.push_back({.UserID = u.UserID, .Username = u.Username, .FullName = u.DisplayName});
    ASSERT_TRUE(random_.InsertUser(rows));
  }

  TempDir data_;
  std::unique_ptr<user::UserInterface> platform_;
  crypto::Protector key_;
  utils::ConfigStore config_{
      [this](std::string_view name) -> Result<std::string> { return data_.Sub(name); }};
  db::verifierDb verifier_{
      config_, db::FileProtectionOps{.add_cert = [](auto&, auto&) { return Ok(); },
                                     .apply_acl = [](auto&, auto, auto, auto) { return Ok(); }}};
  db::randomDb random_;
  RecordedActivities activities_;
  RecordedBroker broker_;
  utils::SystemLock lock_ = utils::SystemLock::AtPath(data_.Sub("sync.lock"));
  std::vector<Sent> sent_;
  std::unique_ptr<UserSync> sync_;
};

// A scratch root for the real shadow tools, and sessions the test chooses:
// the Linux machine. A base of SyncFixture ahead of the stores, so that it
// exists before the platform is made on it.
struct ScratchMachine {
  explicit ScratchMachine(const AccountTable& accounts) : root_(accounts) {}
  ScratchRoot root_;
  std::shared_ptr<FakeSessions> sessions_ = std::make_shared<FakeSessions>();
};

class SyncFixture : protected ScratchMachine, public SyncStores {
 protected:
  explicit SyncFixture(const AccountTable& accounts)
      : ScratchMachine(accounts),
        SyncStores(
            user::platform::NewUserPlatform({.system_root = root_.root(), .sessions = sessions_})) {
  }
};

}  // namespace dz::handler::testing

#endif  // DZ_TESTS_HANDLER_SYNC_FIXTURE_H_
