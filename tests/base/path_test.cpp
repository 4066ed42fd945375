// Paths in and out of std::filesystem keep their UTF-8 text on every
// platform: a folder made from a non-ASCII name is found under that name,
// and names read back from the disk come out as they went in.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "lib/base/file.h"
#include "lib/base/path.h"
#include "tests/support/temp_dir.h"

namespace dz {
namespace {

// "té", "Ωmega" and "日本" in UTF-8: one outside every Western code page.
constexpr char kNames[][16] = {"t\xc3\xa9", "\xce\xa9mega", "\xe6\x97\xa5\xe6\x9c\xac"};

TEST(PathTest, TextRoundTripsThroughThePath) {
  for (const char* name : kNames) {
    const std::string text = std::string("dz-") + name + "/Brevane";
    EXPECT_EQ(PathToUtf8(PathFromUtf8(text)), text);
  }
}

TEST(PathTest, AFolderMadeFromUtf8IsReadBackUnderTheSameName) {
  testing::TempDir dir;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    // Not TempDir::Sub, which is ASCII-only on Windows.
    const std::string folder = PathToUtf8(dir.path() / PathFromUtf8(std::string("dz-") + name));
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::create_directories(PathFromUtf8(folder) / "log", ec))
        << ec.message();
    // The platform's own file calls (the agent's File) find it by its text.
    const std::string file = PathToUtf8(PathFromUtf8(folder) / "log" / "service.log");
    auto opened = File::Open(file, kOpenWrite | kOpenCreate, 0600);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->Close());
    ASSERT_TRUE(ReadFileToString(file));
  }
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listed.push_back(PathToUtf8(entry.path().filename()));
  }
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected;
  for (const char* name : kNames) expected.push_back(std::string("dz-") + name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace dz
