/*
 * Looks up a path's permission bits without throwing; a failed lookup and a missing file both give
 * -1.
 */
#include "tests/support/file_mode.h"

namespace dz::testing {

int ModeOf(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return -1;
  return static_cast<int>(status.permissions() & std::filesystem::perms::all);
}

}  // namespace dz::testing
