/*
 * Renames accounts around name conflicts and guards account changes with a scoped lock.
 * ForceRename drives the Rename and Logout of the interface it is given and takes its fallback
 * names from RenameCandidate. It tells an expected outcome from a real failure by comparing errors
 * with the two sentinels, so implementations must return those very errors. The default snapshot
 * only forwards to the interface.
 */
#include "lib/user/user.h"
#include "lib/logger/components.h"

#include <fmt/format.h>

#include "lib/user/user_log.h"

namespace dz::user {

DZ_PACKAGE_LOGGER(Log, "lib_user")

const Error& ErrRenameTargetExists() {
  static const Error err = Error::Sentinel("user already exists while rename");
  return err;
}

const Error& ErrUserAlreadyLoggedOut() {
  static const Error err = Error::Sentinel("user is already logged-out");
  return err;
}

namespace {

constexpr size_t kMaxNameBytes = 20;

// The pattern with "%s" and "%d" substituted; "%%" is a literal percent.
std::string expand(std::string_view pattern, std::string_view name, int i) {
  std::string out;
  for (size_t k = 0; k < pattern.size(); ++k) {
    // A percent sign that ends the pattern has no verb after it and is kept as text.
    if (pattern[k] != '%' || k + 1 == pattern.size()) {
      out += pattern[k];
      continue;
    }
    char verb = pattern[++k];
    if (verb == 's') {
      out += name;
    } else if (verb == 'd') {
      out += fmt::format("{}", i);
    } else {
      // An unknown verb is kept whole: "%x" stays "%x", while "%%" becomes one percent sign.
      out += '%';
      if (verb != '%') out += verb;
    }
  }
  return out;
}

}  // namespace

std::string RenameCandidate(std::string_view pattern, std::string_view name, int i) {
  if (i == 0) return std::string(name);
  std::string candidate = expand(pattern, name, i);
  if (candidate.size() <= kMaxNameBytes) return candidate;
  // Only the name gives up bytes, so the number that sets candidates apart survives. With "%s-%d",
  // a 20-byte name and i = 12, the candidate has 23 bytes, the excess is 3, and 17 bytes of the
  // name remain.
  size_t excess = candidate.size() - kMaxNameBytes;
  // Without this test the subtraction below could wrap around when the excess is larger than the
  // name.
  if (excess >= name.size()) return expand(pattern, "", i);
  return expand(pattern, name.substr(0, name.size() - excess), i);
}

namespace {

// Every question and change goes to the interface, which holds no reading.
class PerNameAccounts : public AccountSnapshot {
 public:
  explicit PerNameAccounts(UserInterface& users) : users_(users) {}
  Result<bool> IsExists(std::string_view name) override { return users_.IsExists(name); }
  Result<bool> GetEnabled(std::string_view name) override { return users_.GetEnabled(name); }
  Result<std::string> GetPrivilege(std::string_view name) override {
    return users_.GetPrivilege(name);
  }
  Status Modify(const UserCtx& user) override { return users_.Modify(user); }
  Status SetEnabled(std::string_view name, bool enabled) override {
    return users_.SetEnabled(name, enabled);
  }
  // Nothing is cached, so there is nothing to discard.
  void Changed() override {}

 private:
  // Not owned: the interface must outlive the snapshot.
  UserInterface& users_;
};

}  // namespace

std::unique_ptr<AccountSnapshot> UserInterface::ReadAccounts() {
  return std::make_unique<PerNameAccounts>(*this);
}

Status ForceRename(UserInterface& users, std::string_view old_name, std::string_view new_name,
                   std::string_view pattern, int max_count) {
  Status renamed = users.Rename(old_name, new_name);
  // Only a taken name leads to the conflict path; success and other errors go straight back.
  if (renamed || !Is(renamed.error(), ErrRenameTargetExists())) return renamed;

  // The holder is signed out before its account is renamed. Having no session counts as success;
  // any other failure stops here, with no account renamed.
  if (Status out = users.Logout(new_name); !out && !Is(out.error(), ErrUserAlreadyLoggedOut())) {
    LOG_ERROR(Log(), "LogoutWithoutCheck {}: {}", new_name, out.error());
    return out;
  }
  // Starts at 1 because candidate 0 is the contested name itself. With "%s-%d", "bob" is tried as
  // "bob-1", then "bob-2".
  for (int i = 1; i <= max_count; ++i) {
    std::string candidate = RenameCandidate(pattern, new_name, i);
    Status moved = users.Rename(new_name, candidate);
    if (moved) {
      LOG_INFO(Log(), "Conflict user '{}' is renamed to '{}'", new_name, candidate);
      return users.Rename(old_name, new_name);
    }
    // A taken candidate moves on to the next number; another error would not be cured by a new
    // name.
    if (!Is(moved.error(), ErrRenameTargetExists())) return moved;
  }
  return Fail(ErrRenameTargetExists());
}

CriticalSection::~CriticalSection() {
  // False when Enter failed or was never called, so a lock this object does not hold is not
  // released.
  if (!held_) return;
  if (Status st = lock_.Unlock(); !st) LOG_ERROR(log_, "unlock user.SyncCritical, {}", st.error());
}

bool CriticalSection::Enter(const Context& ctx) {
  Status st = utils::EnterCritical(lock_, kSyncCriticalLimit, ctx);
  if (!st) {
    if (Is(st.error(), utils::ErrServiceAborted())) {
      LOG_ERROR(log_, "lock user.SyncCritical, service aborted");
    } else {
      LOG_ERROR(log_, "lock user.SyncCritical, {}", st.error());
    }
    return false;
  }
  // Set only after the lock is taken; a caller that gets false must not change accounts.
  held_ = true;
  return true;
}

utils::SystemLock& SyncCritical() {
  static utils::SystemLock lock("VizaRerovizeZidozEvozOzev");
  return lock;
}

}  // namespace dz::user
