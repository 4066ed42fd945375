/*
 * Checks that ParseUidRange reads UID_MIN and UID_MAX from text in the style of login.defs, each
 * falling back to its default alone, and that a range includes both its ends.
 */
#include "lib/base/uid_range.h"

#include <gtest/gtest.h>

namespace dz {
namespace {

TEST(UidRangeTest, ReadsTheKeysAndKeepsDefaultsForWhatIsMissingOrMalformed) {
  struct Case {
    std::string_view text;
    int64_t min, max;
  };
  // A commented key, the value "7x" and the longer key SYS_UID_MIN are passed over. The last line
  // counts without a newline.
  const Case cases[] = {
      {"", kDefaultUidMin, kDefaultUidMax},
      {"UID_MIN 500\nUID_MAX\t\t29999\n", 500, 29999},
      {"  UID_MIN   2000  \r\n", 2000, kDefaultUidMax},
      {"#UID_MIN 10\nUID_MAX 7x\nSYS_UID_MIN 1\n", kDefaultUidMin, kDefaultUidMax},
      {"UID_MIN\nUID_MAX 70000", kDefaultUidMin, 70000},
  };
  for (const Case& c : cases) {
    UidRange r = ParseUidRange(c.text);
    EXPECT_EQ(r.min, c.min) << c.text;
    EXPECT_EQ(r.max, c.max) << c.text;
  }
}

TEST(UidRangeTest, ContainsItsBoundsOnly) {
  // A range built without arguments runs from 1000 to 60000; 65534, commonly "nobody" on Linux,
  // lies outside.
  UidRange r;
  EXPECT_FALSE(r.Contains(0));
  EXPECT_FALSE(r.Contains(999));
  EXPECT_TRUE(r.Contains(1000));
  EXPECT_TRUE(r.Contains(60000));
  EXPECT_FALSE(r.Contains(65534));
}

}  // namespace
}  // namespace dz
