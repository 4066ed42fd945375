#include "lib/utils/data_folder.h"
#include "lib/base/path.h"

#include <cstdlib>
#include <filesystem>

namespace dz::utils {

Result<std::string> GetDataFolder(std::string_view name) {
  auto base = CommonAppDataFolder();
  if (!base) return Fail(base.error());
  std::filesystem::path path = PathFromUtf8(*base) / "Brevane" / "DizaVezereraDered";
  if (!name.empty()) path /= PathFromUtf8(name);
  return PathToUtf8(path.make_preferred());
}

std::string SystemRoot() {
  const char* root = std::getenv("DZ_SYSTEM_ROOT");
  return (root && *root) ? root : "/";
}

}  // namespace dz::utils
