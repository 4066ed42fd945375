#include "lib/base/error.h"

#include <gtest/gtest.h>

#include "lib/base/json.h"
#include "lib/base/time.h"

namespace dz {
namespace {

TEST(Error, IdentitySurvivesWrappingButNotEqualText) {
  const Error sentinel = Error::Sentinel("user not found");
  Error wrapped = Wrapf(sentinel, "failed to find user '{}' ({})", "bob", sentinel);
  Error twice = Wrapf(wrapped, "outer ({})", wrapped);
  EXPECT_EQ(twice.message(), "outer (failed to find user 'bob' (user not found))");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_FALSE(Is(Error("user not found"), sentinel));  // same text, other identity
  EXPECT_FALSE(Is(sentinel, Error::Sentinel("user not found")));
}

TEST(Error, PathErrorsCarryNotExist) {
  Error e = PathError("open", "/nope", ENOENT);
  EXPECT_EQ(e.message(), "open /nope: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist()));
  EXPECT_FALSE(Is(PathError("open", "/x", EACCES), ErrNotExist()));
}

TEST(Format, DurationsAsSeconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatDuration(5s), "5s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(100ms), "0.1s");
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(fmt::format("{}", true), "true");
}

TEST(Json, FieldsExactThenCaseInsensitiveAndTypesChecked) {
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
  for (const char* text : {R"({"count":1.5})", R"({"count":true})"}) {
    Json fraction = *ParseJson(text);
    EXPECT_FALSE(JsonReader(fraction).Field("count", count).status()) << text;
  }
  Json negative = *ParseJson(R"({"count":-1})");
  unsigned u = 0;
  EXPECT_FALSE(JsonReader(negative).Field("count", u).status());
  EXPECT_TRUE(JsonReader(negative).Field("count", count).status());

  OrderedJson out = {{"z", "<a&b>"}, {"a", 1}};
  EXPECT_EQ(ToJsonText(out), R"({"z":"\u003ca\u0026b\u003e","a":1})");
}

}  // namespace
}  // namespace dz
