#include <gtest/gtest.h>

#include "lib/user/user.h"

namespace dz::user {
namespace {

TEST(SameUsernameTest, IgnoresLetterCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"alice", "ALICE", true},     {"Alice", "alicE", true}, {"alice", "alice ", false},
      {"alice", "alicia", false},   {"", "", true},           {"Ærøskøbing", "ÆRØSKØBING", true},
      {"Łukasz", "łukasz", true},   {"Σοφία", "σοφία", true}, {"Дмитрий", "дмитрий", true},
      {"straße", "STRASSE", false},  // full folding is not simple folding
      {"a\xff", "A\xff", true},      // malformed bytes compare exactly
      {"a\xff", "a\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameUsername(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(RenameCandidateTest, FitsTwentyBytes) {
  struct Case {
    std::string_view name;
    int i;
    std::string_view want;
  };
  const Case cases[] = {
      {"maria", 0, "maria"},
      {"maria", 3, "maria-3"},
      {"abcdefghijklmnopqrs", 12, "abcdefghijklmnopq-12"},    // 19 bytes
      {"abcdefghijklmnopqrst", 999, "abcdefghijklmnop-999"},  // 20 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(RenameCandidate("%s-%d", c.name, c.i), c.want);
}

}  // namespace
}  // namespace dz::user
