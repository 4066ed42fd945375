/*
 * Checks that ParseDecimal gives a number only if the whole text is one, with an optional sign and
 * within int64_t, and no value otherwise.
 */
#include "lib/base/decimal.h"

#include <gtest/gtest.h>

#include <optional>

namespace dz {
namespace {

TEST(ParseDecimal, StrictWholeContent) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"3600", 3600},
               {"+5", 5},
               {"-7", -7},
               {"0", 0},
               {"3600\n", {}},
               {" 36", {}},
               {"", {}},
               {"+", {}},
               {"12a", {}},
               {"--1", {}},
               {"9223372036854775807", INT64_MAX},
               {"9223372036854775808", {}},
               {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : cases) {
    auto got = ParseDecimal(c.text);
    if (c.want) {
      // The fallback -12345 is wanted by no row, so a failed parse shows up as a mismatch.
      EXPECT_EQ(got.value_or(-12345), *c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

}  // namespace
}  // namespace dz
