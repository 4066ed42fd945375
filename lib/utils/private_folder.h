// A folder only the service may reach: the data folder holds the device's
// keys, the logs name the users, and its lock file gates every account
// change, so nobody else may read, create or lock anything in it.
//
// "Private" means, on Linux, owned by the process's own user with no group
// or other permission bits; on Windows, a protected access list (nothing
// inherited from the parent) whose only granted accounts are SYSTEM and
// Administrators, passed on to everything inside.
//
// Thread safety: the functions keep no state; callers serialise changes to
// one folder.

#ifndef DZ_UTILS_PRIVATE_FOLDER_H_
#define DZ_UTILS_PRIVATE_FOLDER_H_

#include <string>

#include "lib/base/error.h"

namespace dz::utils {

// What a folder lets others do: empty when it is private, otherwise the
// openings in words ("mode 0755: group may read, others may read", "BUILTIN\Users
// may read, write", "inherits its parent's access list").
struct FolderAccess {
  std::string open;
  bool is_private() const { return open.empty(); }
};

// Reads the folder's owner and mode, or its access list (platform part). A
// link in place of the folder counts as open.
Result<FolderAccess> CheckFolderAccess(const std::string& path);

// Makes the folder private as above (platform part). Files and folders
// inside that inherit their access follow it.
Status MakeFolderPrivate(const std::string& path);

// The agent's start-up check: when the folder is open, logs at error level
// what was open and makes it private again. Returns the repair's failure,
// if any; the caller carries on either way.
Status KeepFolderPrivate(const std::string& path);

// One line for an operator: "data folder: private", "data folder: open
// (<what>)" or "data folder: unknown (<why>)".
std::string DescribeDataFolderAccess(const std::string& path);

}  // namespace dz::utils

#endif  // DZ_UTILS_PRIVATE_FOLDER_H_
