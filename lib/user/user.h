// UserInterface: the operations the agent performs on the machine's local
// accounts, and the values every caller shares with them.
//
// One process-wide implementation (lib/user/platform) serves every caller;
// tests construct their own. The implementation takes no locks: callers that
// change accounts serialise themselves through SyncCritical().
//
// Thread safety: SameUsername, RenameCandidate and ForceRename are pure or
// stateless; SyncCritical() returns one shared lock, safe from any thread.

#ifndef DZ_USER_USER_H_
#define DZ_USER_USER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/logger/logger.h"
#include "lib/user/context/user_ctx.h"
#include "lib/utils/lock.h"

namespace dz::user {

using user_context::UserCtx;

// "user already exists while rename": the new name of a rename is taken.
const Error& ErrRenameTargetExists();
// "user is already logged-out": Logout found no session of the user; callers
// treat it as success and record no sign-out.
const Error& ErrUserAlreadyLoggedOut();

// The pattern and the bound that the synchronisation passes to ForceRename.
inline constexpr std::string_view kConflictPattern = "%s-%d";
inline constexpr int kConflictMaxCount = 999;

// The machine's built-in administrator account, as it is named today.
struct BuiltinAccount {
  std::string name;
  bool enabled = false;
};

// The machine's accounts as one reading of them, for work that asks about
// many accounts in a row (the synchronisation of one directory answer). Each
// question is answered as UserInterface answers it, from that reading; after
// a change made through the snapshot, or announced with Changed(), the next
// question reads the accounts again, once. Used by one caller at a time,
// inside SyncCritical, so no other agent work changes the accounts under it.
class AccountSnapshot {
 public:
  virtual ~AccountSnapshot() = default;
  virtual Result<bool> IsExists(std::string_view name) = 0;
  virtual Result<bool> GetEnabled(std::string_view name) = 0;
  virtual Result<std::string> GetPrivilege(std::string_view name) = 0;
  virtual Status Modify(const UserCtx& user) = 0;
  virtual Status SetEnabled(std::string_view name, bool enabled) = 0;
  // The accounts were changed another way (a rename through UserInterface).
  virtual void Changed() = 0;
};

class UserInterface {
 public:
  virtual ~UserInterface() = default;

  // A snapshot of the accounts. This default asks this interface afresh for
  // every question; a platform whose questions each read the account files
  // gives one that reads them once.
  virtual std::unique_ptr<AccountSnapshot> ReadAccounts();

  // Per-account clean-up before device removal.
  virtual Status CleanupUserSetting(std::string_view name) = 0;
  // Whether the platform takes `name` as the name of an account it creates or
  // renames one to (each system has its own rule); the reason when it does
  // not. Names from the directory pass here before any tool sees them.
  virtual Status CheckAccountName(std::string_view name) = 0;
  // Adds the account `user.Username`, then its full name and privilege.
  virtual Status Create(const UserCtx& user, std::string_view password) = 0;
  // Rename that moves an account already called `new_name` out of the way.
  virtual Status ForceRename(std::string_view old_name, std::string_view new_name,
                             std::string_view pattern, int max_count) = 0;
  virtual Result<std::string> GetDisplayName(std::string_view name) = 0;
  virtual Result<bool> GetEnabled(std::string_view name) = 0;
  // "administrator" or "general".
  virtual Result<std::string> GetPrivilege(std::string_view name) = 0;
  // False without error when no such account exists.
  virtual Result<bool> IsExists(std::string_view name) = 0;
  // True when `name`, ignoring letter case, is one of the machine's own
  // accounts that the platform never acts on (root and the system's service
  // accounts): no directory user signs in to one of them.
  virtual Result<bool> IsSystemAccount(std::string_view name) = 0;
  virtual Result<bool> IsUserInAdminGroup(std::string_view name) = 0;
  virtual Result<std::vector<std::string>> List() = 0;
  // Signs the user's session out; ErrUserAlreadyLoggedOut when there is none.
  virtual Status Logout(std::string_view name) = 0;
  virtual Status LogoutWithoutCheck(std::string_view name) = 0;
  // Full name, privilege, then enabled state from `user`.
  virtual Status Modify(const UserCtx& user) = 0;
  virtual Status Remove(const UserCtx& user) = 0;
  // ErrRenameTargetExists when `new_name` belongs to another account.
  virtual Status Rename(std::string_view old_name, std::string_view new_name) = 0;
  virtual bool SameUsername(std::string_view a, std::string_view b) = 0;
  virtual Status SetDisplayName(std::string_view name, std::string_view full_name) = 0;
  virtual Status SetEnabled(std::string_view name, bool enabled) = 0;
  virtual Status SetPrivilege(std::string_view name, std::string_view privilege) = 0;

  // The built-in administrator, which every operation above leaves alone:
  // found by what the system makes it (on Windows the account with RID 500,
  // whatever a language or a policy named it), not by a name. None where the
  // platform manages no such account (Linux's root is never changed). Only
  // device removal reads it and, through the second call, restores it.
  virtual Result<std::optional<BuiltinAccount>> GetBuiltinAdministrator() = 0;
  virtual Status SetBuiltinAdministratorEnabled(bool enabled) = 0;
};

// Equality of two user names ignoring letter case: Unicode simple case
// folding, one code point against one ("ß" is not "ss", "I" is not "ı"). A
// byte that is not well-formed UTF-8 equals only the same byte.
bool SameUsername(std::string_view a, std::string_view b);

// The i-th candidate of a conflict rename: `name` for 0, else `pattern` with
// its "%s" replaced by the name and its "%d" by i, shortened at the end of
// the name so the result has at most 20 bytes.
std::string RenameCandidate(std::string_view pattern, std::string_view name, int i);

// ForceRename built from `users`' Rename and Logout: signs the holder of
// `new_name` out, renames it to the first free candidate, then renames
// `old_name` to `new_name`.
Status ForceRename(UserInterface& users, std::string_view old_name, std::string_view new_name,
                   std::string_view pattern, int max_count);

// The user-synchronisation lock, "VizaRerovizeZidozEvozOzev" in the data
// folder, created on first use.
utils::SystemLock& SyncCritical();

// How long account-changing work waits for SyncCritical.
inline constexpr Duration kSyncCriticalLimit = std::chrono::seconds(5);

// Holds the user-synchronisation lock for one scope. Enter waits
// kSyncCriticalLimit and logs a failure to `log` as "lock user.SyncCritical,
// ..."; the destructor releases a held lock, logging a failed unlock.
class CriticalSection {
 public:
  CriticalSection(utils::ISystemLock& lock, logger::Logger& log) : lock_(lock), log_(log) {}
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  ~CriticalSection();

  bool Enter(const Context& ctx);

 private:
  utils::ISystemLock& lock_;
  logger::Logger& log_;
  bool held_ = false;
};

}  // namespace dz::user

#endif  // DZ_USER_USER_H_
