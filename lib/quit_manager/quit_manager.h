// Device removal: leave the machine with a usable local administrator.
//
// Track records once per installation (the file "quit_manager" in the data
// folder) whether the built-in administrator was enabled. DoQuit, when the
// device is let go, re-enables the local administrators and restores that
// recorded state, but only when no enabled administrator other than the
// service's own account is left:
//
//   {"user_map":{"root":{"enabled":false}}}
//
// Besides the accounts named in Options::tracked_accounts, Track records the
// platform's built-in administrator under the name it has at that time
// (Windows: the account with RID 500, whatever its name), and DoQuit counts
// it among the administrators and restores it through the platform's own
// call for it. On Linux the built-in administrator is root, which the
// account platform never changes: tracking it records nothing; name another
// account in Options::tracked_accounts to have one restored.
//
// Thread safety: DoQuit runs inside the user-synchronisation critical
// section; Track takes no lock and is called from one thread at a time.

#ifndef DZ_QUIT_MANAGER_QUIT_MANAGER_H_
#define DZ_QUIT_MANAGER_QUIT_MANAGER_H_

#include <map>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/user/user.h"
#include "lib/utils/config.h"
#include "lib/utils/lock.h"

namespace dz::quit_manager {

// The tracking file's record.
struct UserContext {
  bool Enabled = false;  // "enabled"
  bool operator==(const UserContext&) const = default;
};
struct QuitManagerRecord {
  std::map<std::string, UserContext> UserMap;  // "user_map"
};

class QuitManager {
 public:
  struct Options {
    // Where "quit_manager" lives; the data folder by default.
    utils::PathResolver resolve = utils::DataFolderResolver();
    // The accounts Track records; the platform's built-in administrator.
    std::vector<std::string> tracked_accounts{};
  };

  // `users` and `lock` must outlive the manager; `ctx` ends the lock wait.
  QuitManager(user::UserInterface& users, utils::ISystemLock& lock, Context ctx, Options options);

  Status Track();
  void DoQuit();

  // Administrators among the local accounts, with their enabled state.
  Result<std::map<std::string, bool>> getAdmins();
  void enableAdmins(const std::map<std::string, bool>& admins);
  void recoverTracked();

 private:
  void trackBuiltinAdministrator(QuitManagerRecord& record);
  Status setEnabled(const std::string& name, bool enabled);
  Result<std::string> trackingPath();
  Result<QuitManagerRecord> readTracking();

  user::UserInterface& users_;
  utils::ISystemLock& lock_;
  Context ctx_;
  Options options_;
};

// The process-wide manager on the process-wide platform, SyncCritical and
// service context, tracking the platform's built-in administrator.
QuitManager& GetQuitManager();

}  // namespace dz::quit_manager

#endif  // DZ_QUIT_MANAGER_QUIT_MANAGER_H_
