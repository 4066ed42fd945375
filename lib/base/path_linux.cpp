#include "lib/base/path.h"

namespace dz {

// Linux paths are bytes; the agent's are UTF-8 already.
std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::string(utf8));
}

std::string PathToUtf8(const std::filesystem::path& path) { return path.native(); }

}  // namespace dz
