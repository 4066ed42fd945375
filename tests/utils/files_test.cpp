#include "lib/utils/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/file.h"
#include "tests/support/temp_dir.h"

namespace dz::utils {
namespace {

using dz::testing::FolderEntries;
using dz::testing::ReadText;
using dz::testing::TempDir;
using dz::testing::WriteText;

TEST(ReplaceFile, NewContentWholeAndNoTemporaryLeft) {
  TempDir dir;
  const std::string path = dir.Sub("tenant");
  ASSERT_TRUE(ReplaceFile(path, "a much longer first value", 0600));
  EXPECT_EQ(ReadText(path), "a much longer first value");
  ASSERT_TRUE(ReplaceFile(path, "acme", 0600));
  EXPECT_EQ(ReadText(path), "acme");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"tenant"});
}

TEST(ReplaceFile, RefusesWhatAWriteInPlaceWouldRefuse) {
  TempDir dir;
  std::filesystem::create_directory(dir.Sub("k2"));
  auto st = ReplaceFile(dir.Sub("k2"), "key", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("Failed to open file '" + dir.Sub("k2") + "' (open "))
      << st.error().message();
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"k2"});

  auto missing = ReplaceFile(dir.Sub("none/k2"), "key", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

// The temporary file is the writer's own business: every error names the
// file the operator knows, and still carries the system's error.
TEST(ReplaceFile, ErrorsNameTheTargetNeverTheTemporary) {
  TempDir dir;
  const std::string target = dir.Sub("none/device_status");
  auto st = ReplaceFile(target, "approved", 0644);
  ASSERT_FALSE(st);
  // The system's own wording for a missing folder differs between systems:
  // take it from a direct open of the target.
  auto direct = File::Open(target, kOpenWrite | kOpenCreate, 0644);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message().find("open " + target + ": "), 0u) << direct.error().message();
  EXPECT_EQ(st.error().message(),
            "Failed to open file '" + target + "' (" + direct.error().message() + ")");
  EXPECT_TRUE(Is(st.error(), ErrNotExist()));
  for (const Error* e = &st.error(); e != nullptr; e = e->cause()) {
    EXPECT_EQ(e->message().find(".tmp"), std::string::npos) << e->message();
  }
}

}  // namespace
}  // namespace dz::utils
