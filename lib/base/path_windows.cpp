/*
 * Passes wide text to and from std::filesystem, so neither direction depends on the ANSI code
 * page.
 */
#include "lib/base/path.h"

#include "lib/base/utf16_windows.h"

namespace dz {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(Widen(utf8));
}

std::string PathToUtf8(const std::filesystem::path& path) { return Narrow(path.native()); }

}  // namespace dz
