/*
 * Builds paths inside the data folder, from a redirected folder if one is set, else from the
 * platform's base folder. The redirect is process-wide state behind a mutex and is looked up on
 * each call, so a change affects later calls, not paths already handed out.
 */
#include "lib/utils/data_folder.h"
#include "lib/base/path.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace dz::utils {
namespace {

struct Redirect {
  std::mutex mu;
  std::string folder;
};

Redirect& GetRedirect() {
  static auto* redirect = new Redirect();
  return *redirect;
}

Result<std::filesystem::path> BaseFolder() {
  {
    Redirect& r = GetRedirect();
    std::lock_guard lock(r.mu);
    // The redirect is used as it stands, without the two sub-folders added below.
    if (!r.folder.empty()) return PathFromUtf8(r.folder);
  }
  auto base = CommonAppDataFolder();
  if (!base) return Fail(base.error());
  return PathFromUtf8(*base) / "Brevane" / "DizaVezereraDered";
}

}  // namespace

void RedirectDataFolder(std::string folder) {
  Redirect& r = GetRedirect();
  std::lock_guard lock(r.mu);
  r.folder = std::move(folder);
}

Result<std::string> GetDataFolder(std::string_view name) {
  auto base = BaseFolder();
  if (!base) return Fail(base.error());
  std::filesystem::path path = *base;
  // Appending an empty path would leave a trailing separator.
  if (!name.empty()) path /= PathFromUtf8(name);
  return PathToUtf8(path.make_preferred());
}

std::string SystemRoot() {
  const char* root = std::getenv("DZ_SYSTEM_ROOT");
  // An empty variable counts as unset.
  return (root && *root) ? root : "/";
}

}  // namespace dz::utils
