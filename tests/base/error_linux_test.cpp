/*
 * Checks that errno codes become lower-case texts, with operation and path in front for PathError,
 * and that Is tells missing from existing files.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "lib/base/error.h"

namespace dz {
namespace {

TEST(SystemErrors, ErrnoTextsAndIdentities) {
  Error e = PathError("open", "/nope", ENOENT);
  EXPECT_EQ(e.message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist()));
  EXPECT_EQ(SysError(EACCES).message(), "permission denied");
  EXPECT_FALSE(Is(PathError("open", "/x", EACCES), ErrNotExist()));
  EXPECT_TRUE(Is(SysError(EEXIST), ErrExist()));
}

}  // namespace
}  // namespace dz
