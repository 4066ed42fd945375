#include "lib/utils/data_folder.h"

#include <cstdlib>
#include <filesystem>

namespace dz::utils {

Result<std::string> GetDataFolder(std::string_view name) {
  auto base = CommonAppDataFolder();
  if (!base) return Fail(base.error());
  std::filesystem::path path = std::filesystem::path(*base) / "Brevane" / "DizaVezereraDered";
  if (!name.empty()) path /= std::filesystem::path(name);
  return path.make_preferred().string();
}

std::string SystemRoot() {
  const char* root = std::getenv("DZ_SYSTEM_ROOT");
  return (root && *root) ? root : "/";
}

}  // namespace dz::utils
