// Test helpers: a scratch folder removed at the end of the test, and a data
// folder laid out under it with $PROGRAMDATA pointing there.

#ifndef DZ_TESTS_SUPPORT_TEMP_DIR_H_
#define DZ_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dz::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string Sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void WriteText(const std::filesystem::path& path, std::string_view content);
// The whole file, or "<missing>" when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
// The sorted names in `folder` (to see that no temporary file is left).
std::vector<std::string> FolderEntries(const std::filesystem::path& folder);

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_old_;
  std::string old_;
};

// A scratch $PROGRAMDATA with the data folder <tmp>/Brevane/DizaVezereraDered
// and its log folder created.
class ScratchDataFolder {
 public:
  ScratchDataFolder();
  const std::filesystem::path& data() const { return data_; }
  std::string Path(std::string_view name) const { return (data_ / name).string(); }
  const std::filesystem::path& root() const { return tmp_.path(); }

 private:
  TempDir tmp_;
  std::filesystem::path data_;
  ScopedEnv env_;
};

// The build tree ($DZ_TEST_BINARY_DIR), to find the binaries under test.
std::filesystem::path BinaryDir();

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_TEMP_DIR_H_
