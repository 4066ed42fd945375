/*
 * Reads, writes and lists files for tests, and lays out the scratch data folder. ScratchDataFolder
 * depends on its member order: tmp_ is built first, because data_ and env_ use its path, and
 * destroyed last, after the environment variable has been restored.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/utils/private_folder.h"

namespace dz::testing {

TempDir::~TempDir() {
  std::error_code ec;
  // With `ec` a failed removal is reported there instead of thrown out of a destructor, and is
  // then ignored.
  std::filesystem::remove_all(path_, ec);
}

void WriteText(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream ss;
  // An empty file gives an empty string, which stays distinct from "<missing>".
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ScratchDataFolder::ScratchDataFolder()
    : data_(tmp_.path() / "Brevane" / "DizaVezereraDered"),
      env_("PROGRAMDATA", tmp_.path().string()) {
  std::filesystem::create_directories(data_ / "log");
  // As the installation leaves it; the agent repairs (and logs) anything else.
  (void)utils::MakeFolderPrivate(data_.string());
}

std::filesystem::path BinaryDir() {
  const char* dir = std::getenv("DZ_TEST_BINARY_DIR");
  return dir ? dir : ".";
}

}  // namespace dz::testing
