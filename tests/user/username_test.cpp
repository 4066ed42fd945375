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

// The edges of the simple folding table: every script the directory may
// send, the first and last entries, the status S entries that are in and the
// full (F) and Turkic (T) foldings that are not.
TEST(SameUsernameTest, FoldsEveryScriptByUnicodeSimpleFolding) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"Άννα", "άννα", true},  // Greek with tonos
      {"ΆΝΝΑ", "άννα", true},
      {"NGUYỄN", "nguyễn", true},  // Latin Extended Additional
      {"Ａlice", "ａlice", true},  // fullwidth forms
      {"Ａlice", "alice", false},  // folding is not compatibility mapping
      {"\u212Aim", "kim", true},   // KELVIN SIGN folds to k
      {"gueſt", "guest", true},    // LONG S folds to s
      {"gueſt", "GUEST", true},
      {"straße", "strasse", false},         // ß -> ss is a full folding only
      {"STRAẞE", "straße", true},           // CAPITAL SHARP S folds to ß (status S)
      {"I", "ı", false},                    // Turkic folding (status T) is not used
      {"İ", "i", false},                    // its full folding i + U+0307 is not either
      {"A", "a", true},                     // first table entry
      {"\U0001E921", "\U0001E943", true},   // last table entry: ADLAM SHA
      {"\U0001E922", "\U0001E921", false},  // past the table's end
      {"@", "`", false},                    // just below 'A' and 'a'
      {"Ꭰ", "ꭰ", true},                   // Cherokee folds to upper case (U+13A0)
      {"ꭰ", "\u13A0", true},
      {"ǅ", "ǆ", true},  // title case Dž
      {"Ǆ", "ǅ", true},
      {"𐐀", "𐐨", true},                // Deseret, outside the BMP
      {"\xC3", "\xC3\xA9", false},     // a truncated sequence stays itself
      {"\xC3\x89", "\xC3\xA9", true},  // É / é
      {"\xC3\x89\xff", "\xC3\xA9\xff", true},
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
