/*
 * Runs the real account platform over an in-memory account database, so the name check sees a
 * fixed set of users. SystemUser makes the accounts that must not count as normal ones, and Impl
 * fills the database and keeps the fake in place for as long as the object lives.
 */
#include "lib/user/platform/platform.h"
#include "tests/ipc/scratch_accounts.h"
#include "tests/support/fakes/user_fake_windows.h"

namespace dz::ipc::testing {

namespace {

// An account that is not a normal user account (a service's or a trust's).
dz::testing::FakeUser SystemUser(std::string name) {
  dz::testing::FakeUser u = dz::testing::MakeFakeUser(std::move(name));
  // Replaces the flags outright, so UF_NORMAL_ACCOUNT is not among them.
  u.flags = UF_SCRIPT | UF_INTERDOMAIN_TRUST_ACCOUNT;
  return u;
}

}  // namespace

struct ScratchAccounts::Impl {
  Impl() {
    db.AddBuiltinAccounts();
    for (const char* name : {"root", "daemon", "backup", "svc999", "nobody"})
      db.AddUser(SystemUser(name));
    db.AddUser(dz::testing::MakeFakeUser("alice", "Alice", false, 0, {db.users_group}));
    db.AddUser(dz::testing::MakeFakeUser("bob", "Bob", false, 0, {db.users_group}));
  }
  // Order matters: fake refers to db, and accounts is created with fake already in place. The
  // constructor body adds the users after all three exist.
  dz::testing::FakeAccountDb db;
  dz::testing::ScopedAccountFake fake{db};
  std::unique_ptr<user::UserInterface> accounts = user::platform::NewUserPlatform({});
};

ScratchAccounts::ScratchAccounts() : impl_(std::make_unique<Impl>()) {}
ScratchAccounts::~ScratchAccounts() = default;

Status ScratchAccounts::CheckSignInName(std::string_view name) {
  return user::platform::CheckDirectoryUserName(*impl_->accounts, name);
}

std::vector<std::string> ScratchAccounts::BuiltinNames() {
  return {"Administrator", "Guest", "DefaultAccount", "WDAGUtilityAccount", "SYSTEM"};
}

std::string ScratchAccounts::root() const { return {}; }

}  // namespace dz::ipc::testing
