/*
 * Covers errors, the text form of durations, and JSON reading and writing. The error tests show
 * that Is goes by identity and not by text, first with made-up errors and then with those of real
 * file calls in a temporary folder. In the JSON tests, calls to Field are chained on one
 * JsonReader and a value that does not fit its field is reported through status() afterwards.
 */
#include "lib/base/error.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "lib/base/file.h"
#include "lib/base/json.h"
#include "lib/base/time.h"
#include "tests/support/temp_dir.h"

namespace dz {
namespace {

// The cause is passed twice to Wrapf: first for its identity, then as a format argument for its
// text. The expected message holds each text once, so Wrapf does not append the cause's text by
// itself.
TEST(Error, IdentitySurvivesWrappingButNotEqualText) {
  const Error sentinel = Error::Sentinel("user not found");
  Error wrapped = Wrapf(sentinel, "failed to find user '{}' ({})", "bob", sentinel);
  Error twice = Wrapf(wrapped, "outer ({})", wrapped);
  EXPECT_EQ(twice.message(), "outer (failed to find user 'bob' (user not found))");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_FALSE(Is(Error("user not found"), sentinel));  // same text, other identity
  // Each call of Sentinel makes a new identity, even for equal text, so a sentinel has to be
  // created once and shared.
  EXPECT_FALSE(Is(sentinel, Error::Sentinel("user not found")));
}

TEST(Error, RealFileErrorsCarryTheirIdentity) {
  testing::TempDir dir;
  // A missing file, and a file in a missing folder (two codes on Windows).
  for (const std::string& path : {dir.Sub("missing"), dir.Sub("missing/file")}) {
    auto file = File::Open(path, kOpenRead);
    ASSERT_FALSE(file);
    EXPECT_TRUE(file.error().message().starts_with("open " + path + ": "))
        << file.error().message();
    EXPECT_TRUE(Is(file.error(), ErrNotExist())) << file.error().message();
  }
  testing::WriteText(dir.path() / "present", "x");
  // Create together with exclusive must fail on a file that is already there, which gives a real
  // "exists" error.
  auto again = File::Open(dir.Sub("present"), kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrExist())) << again.error().message();
  EXPECT_FALSE(Is(again.error(), ErrNotExist()));
}

// Durations are written in seconds without needless zeros, so 1500 ms is "1.5s" and 5 s is not
// "5.0s".
TEST(Format, DurationsAsSeconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatDuration(5s), "5s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(100ms), "0.1s");
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(fmt::format("{}", true), "true");
}

TEST(Json, FieldsExactThenCaseInsensitiveAndTypesChecked) {
  // "name" matches exactly and wins over "Name", while "COUNT" is taken for "count" because no
  // exact key exists. The unread key "extra" does not fail the record.
  auto j = ParseJson(R"({"Name":"a","name":"b","COUNT":3,"extra":1})");
  ASSERT_TRUE(j);
  std::string name;
  int count = 0;
  JsonReader r(*j);
  r.Field("name", name).Field("count", count);
  EXPECT_TRUE(r.status());
  EXPECT_EQ(name, "b");
  EXPECT_EQ(count, 3);

  Json wrong_type = *ParseJson(R"({"count":"3"})");
  JsonReader bad(wrong_type);
  bad.Field("count", count);
  EXPECT_FALSE(bad.status());
  // A lenient conversion would make 1 of both values; here a fraction or a boolean in an integer
  // field is an error.
  for (const char* text : {R"({"count":1.5})", R"({"count":true})"}) {
    Json fraction = *ParseJson(text);
    EXPECT_FALSE(JsonReader(fraction).Field("count", count).status()) << text;
  }
  Json negative = *ParseJson(R"({"count":-1})");
  unsigned u = 0;
  // The check depends on the type of the field: -1 fails for an unsigned one instead of wrapping
  // round, and the same record reads well into an int.
  EXPECT_FALSE(JsonReader(negative).Field("count", u).status());
  EXPECT_TRUE(JsonReader(negative).Field("count", count).status());

  OrderedJson out = {{"z", "<a&b>"}, {"a", 1}};
  EXPECT_EQ(ToJsonText(out), R"({"z":"\u003ca\u0026b\u003e","a":1})");
}

// Reads `text` as {"v": <text>} into a field of type T.
template <typename T>
bool ReadsAs(const std::string& text) {
  // Dereferences the parse result unchecked, so `text` must be valid JSON. The value read is
  // dropped; the status alone is the answer.
  Json j = *ParseJson(R"({"v":)" + text + "}");
  T value{};
  return static_cast<bool>(JsonReader(j).Field("v", value).status());
}

// The rows sit on both sides of each type's limits, and a column says whether that type can hold
// the number. 128, for example, fails for int8_t, whose top is 127, but fits uint8_t.
TEST(Json, IntegersOutsideTheFieldsRangeFailTheRecord) {
  struct Case {
    const char* text;
    bool i8, u8, i16, u16, i32, u32, i64, u64;
  };
  // clang-format off
  const Case cases[] = {
      //  text                     i8     u8     i16    u16    i32    u32    i64    u64
      {"-129",                     false, false, true,  false, true,  false, true,  false},
      {"-128",                     true,  false, true,  false, true,  false, true,  false},
      {"127",                      true,  true,  true,  true,  true,  true,  true,  true},
      {"128",                      false, true,  true,  true,  true,  true,  true,  true},
      {"255",                      false, true,  true,  true,  true,  true,  true,  true},
      {"256",                      false, false, true,  true,  true,  true,  true,  true},
      {"-32769",                   false, false, false, false, true,  false, true,  false},
      {"-32768",                   false, false, true,  false, true,  false, true,  false},
      {"32767",                    false, false, true,  true,  true,  true,  true,  true},
      {"32768",                    false, false, false, true,  true,  true,  true,  true},
      {"65535",                    false, false, false, true,  true,  true,  true,  true},
      {"65536",                    false, false, false, false, true,  true,  true,  true},
      {"-2147483649",              false, false, false, false, false, false, true,  false},
      {"-2147483648",              false, false, false, false, true,  false, true,  false},
      {"2147483647",               false, false, false, false, true,  true,  true,  true},
      {"2147483648",               false, false, false, false, false, true,  true,  true},
      {"4294967295",               false, false, false, false, false, true,  true,  true},
      {"4294967296",               false, false, false, false, false, false, true,  true},
      {"-9223372036854775808",     false, false, false, false, false, false, true,  false},
      {"9223372036854775807",      false, false, false, false, false, false, true,  true},
      {"9223372036854775808",      false, false, false, false, false, false, false, true},
      {"18446744073709551615",     false, false, false, false, false, false, false, true},
      {"-1",                       true,  false, true,  false, true,  false, true,  false},
      {"0",                        true,  true,  true,  true,  true,  true,  true,  true},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Names the row in a failure, since the checks below are the same lines for each row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadsAs<int8_t>(c.text), c.i8);
    EXPECT_EQ(ReadsAs<uint8_t>(c.text), c.u8);
    EXPECT_EQ(ReadsAs<int16_t>(c.text), c.i16);
    EXPECT_EQ(ReadsAs<uint16_t>(c.text), c.u16);
    EXPECT_EQ(ReadsAs<int32_t>(c.text), c.i32);
    EXPECT_EQ(ReadsAs<uint32_t>(c.text), c.u32);
    EXPECT_EQ(ReadsAs<int64_t>(c.text), c.i64);
    EXPECT_EQ(ReadsAs<uint64_t>(c.text), c.u64);
  }
  // The value is kept exactly at the edges.
  Json edge = *ParseJson(R"({"a":-9223372036854775808,"b":18446744073709551615})");
  // Success alone would not show a rounded value. A detour through double, for instance, would
  // turn 18446744073709551615 into 2 to the power 64.
  int64_t a = 0;
  uint64_t b = 0;
  ASSERT_TRUE(JsonReader(edge).Field("a", a).Field("b", b).status());
  EXPECT_EQ(a, INT64_MIN);
  EXPECT_EQ(b, UINT64_MAX);
}

}  // namespace
}  // namespace dz
