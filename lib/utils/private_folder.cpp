/*
 * Checks a folder's access and either repairs it or puts it in words, leaving the actual reading
 * and changing to the platform part.
 */
#include "lib/utils/private_folder.h"

#include "lib/utils/utils_log.h"

namespace dz::utils {

Status KeepFolderPrivate(const std::string& path) {
  auto access = CheckFolderAccess(path);
  if (!access) {
    LOG_ERROR(Log(), "Failed to check the access of '{}': {}", path, access.error());
    return Fail(access.error());
  }
  if (access->is_private()) return Ok();
  LOG_ERROR(Log(), "Folder '{}' was open to others ({}), making it private", path, access->open);
  // Runs only after a successful check found the folder open. A link counts as open too, and on
  // Linux this call then fails because it does not follow links.
  if (auto made = MakeFolderPrivate(path); !made) {
    LOG_ERROR(Log(), "Failed to make folder '{}' private: {}", path, made.error());
    return made;
  }
  return Ok();
}

std::string DescribeDataFolderAccess(const std::string& path) {
  auto access = CheckFolderAccess(path);
  if (!access) return "data folder: unknown (" + access.error().message() + ")";
  if (access->is_private()) return "data folder: private";
  return "data folder: open (" + access->open + ")";
}

}  // namespace dz::utils
