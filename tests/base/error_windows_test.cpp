#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string_view>

#include "lib/base/error.h"

namespace dz {
namespace {

TEST(SystemErrors, WindowsCodesAndIdentities) {
  for (int code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}) {
    EXPECT_TRUE(Is(PathError("open", "C:\\nope", code), ErrNotExist())) << code;
  }
  for (int code : {ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS}) {
    EXPECT_TRUE(Is(SysError(code), ErrExist())) << code;
  }
  Error denied = PathError("open", "C:\\x", ERROR_ACCESS_DENIED);
  EXPECT_FALSE(Is(denied, ErrNotExist()));
  EXPECT_FALSE(Is(denied, ErrExist()));
  // The system's own text, shaped like the other platform's: a small first
  // letter, no full stop or line end after it.
  const std::string text = SysError(ERROR_ACCESS_DENIED).message();
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(text.front()))) << text;
  EXPECT_EQ(std::string_view(".\r\n ").find(text.back()), std::string_view::npos) << text;
  EXPECT_EQ(denied.message(), "open C:\\x: " + text);
}

}  // namespace
}  // namespace dz
