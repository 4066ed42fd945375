// The agent must link SQLCipher and never plain SQLite as well: both export
// the same symbols, and with the wrong one first PRAGMA key does nothing and
// the verifier database is written in clear.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/db/sql.h"
#include "tests/db/db_test_util.h"
#include "tests/support/temp_dir.h"

namespace dz::db {
namespace {

bool IsElfExecutable(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  if ((entry.status(ec).permissions() & std::filesystem::perms::owner_exec) ==
      std::filesystem::perms::none) {
    return false;
  }
  std::ifstream in(entry.path(), std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in && std::string_view(magic, 4) ==
                   "\x7f"
                   "ELF";
}

TEST(LinkTest, LinkedLibraryIsSqlCipher) {
  auto version = CipherVersion();
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->starts_with("4.")) << *version;
}

TEST(LinkTest, NoBinaryOfTheBuildLinksPlainSqlite) {
  const std::filesystem::path root = dz::testing::BinaryDir();
  std::vector<std::filesystem::path> binaries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().string().find("CMakeFiles") != std::string::npos) continue;
    if (IsElfExecutable(entry)) binaries.push_back(entry.path());
  }
  // This binary is one of them and must show SQLCipher in its dependencies.
  bool saw_self = false;
  for (const auto& binary : binaries) {
    auto ldd = testing::RunCommand("ldd '" + binary.string() + "'");
    ASSERT_EQ(ldd.exit_code, 0) << binary << ": " << ldd.output;
    EXPECT_EQ(ldd.output.find("libsqlite3"), std::string::npos) << binary << ":\n" << ldd.output;
    if (binary.filename() == "db_test") {
      saw_self = true;
      EXPECT_NE(ldd.output.find("libsqlcipher"), std::string::npos) << ldd.output;
    }
  }
  EXPECT_TRUE(saw_self) << "db_test not found under " << root;
  if (std::filesystem::exists(root / "main" / "dedeza-zivodez")) {
    EXPECT_NE(std::find(binaries.begin(), binaries.end(), root / "main" / "dedeza-zivodez"),
              binaries.end());
  }
}

}  // namespace
}  // namespace dz::db
