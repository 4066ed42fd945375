/*
 * Pins what IsEncrypted answers on any platform: a plain file and a folder both give a result of
 * false, while a missing path gives an error that matches ErrNotExist.
 */
#include "lib/crypto/file_protection.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace dz::crypto {
namespace {

TEST(IsEncrypted, PlainFilesAreNotAndMissingOnesFail) {
  testing::TempDir dir;
  testing::WriteText(dir.Sub("plain"), "x");
  auto plain = IsEncrypted(dir.Sub("plain"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  auto folder = IsEncrypted(dir.path().string());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  auto missing = IsEncrypted(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
}

}  // namespace
}  // namespace dz::crypto
