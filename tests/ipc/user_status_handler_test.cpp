// The operator query "get_user_status": which requests reach the lookup, and
// how the agent's facts become the answer (the real stores and accounts are
// exercised end to end in tests/e2e).
#include <gtest/gtest.h>

#include "lib/ipc/handler/handler.h"

namespace dz::ipc::testing {
namespace {

using handler::GetUserStatusHandler;
using handler::UserStatusReport;

// The lookup counts its calls, which proves that the handler itself turns these requests away: a
// wrong container, a missing name, an empty one, one that is no string, one too long and one with
// a NUL byte inside.
TEST(GetUserStatusHandlerTest, MalformedRequestsNeverReachTheLookup) {
  int lookups = 0;
  GetUserStatusHandler h([&](std::string_view) {
    ++lookups;
    return UserStatusReport{};
  });
  // The explicit length 6 keeps the NUL byte and "ice" in the last name; without it the string
  // would end at "al", an ordinary name.
  const Json refused[] = {
      Json::array(),
      Json::object(),
      {{"username", ""}},
      {{"username", 7}},
      {{"username", std::string(257, 'a')}},
      {{"username", std::string("al\0ice", 6)}},
  };
  for (const Json& data : refused) {
    Response r = h.Handle(data);
    EXPECT_FALSE(r.success) << data.dump();
    EXPECT_EQ(r.data["code"], kCodeMalformed) << data.dump();
    EXPECT_EQ(r.data["reason"], "request error") << data.dump();
  }
  // Checked before the valid request below, which raises the count to 1 and so shows that the
  // counter is really wired to the handler.
  EXPECT_EQ(lookups, 0);
  // 256 bytes still pass while 257 were refused above, which pins the limit from both sides.
  EXPECT_TRUE(h.Handle({{"username", std::string(256, 'a')}}).success);
  EXPECT_EQ(lookups, 1);
}

// Each report lists the row's presence, status, version and sync time, then whether the account
// exists and is enabled. An absent optional must come out as an explicit null, not as a missing
// key.
TEST(GetUserStatusHandlerTest, AnswersTheFactsAndNullForWhatIsUnknown) {
  const WallTime synced = WallClock::from_time_t(1797300699);
  struct Case {
    const char* what;
    UserStatusReport report;
    OrderedJson want;
  } cases[] = {
      {"a synced user",
       {true, "Active", 3, synced, true, true},
       {{"verifier_row", true},
        {"user_status", "Active"},
        {"version", 3},
        {"synced_at", FormatRfc3339(synced)},
        {"account_exists", true},
        {"account_enabled", true}}},
      {"a row not applied since the start",
       {true, "Disabled", 1, std::nullopt, true, false},
       {{"verifier_row", true},
        {"user_status", "Disabled"},
        {"version", 1},
        {"synced_at", nullptr},
        {"account_exists", true},
        {"account_enabled", false}}},
      {"no row: the row's facts are null whatever the lookup left",
       {false, "stale", 9, synced, false, std::nullopt},
       {{"verifier_row", false},
        {"user_status", nullptr},
        {"version", nullptr},
        {"synced_at", nullptr},
        {"account_exists", false},
        {"account_enabled", nullptr}}},
      {"verifier database not open, account files unreadable",
       {},
       {{"verifier_row", nullptr},
        {"user_status", nullptr},
        {"version", nullptr},
        {"synced_at", nullptr},
        {"account_exists", nullptr},
        {"account_enabled", nullptr}}},
  };
  // Each case gets a handler of its own that returns the case's report and notes the name it was
  // asked for.
  for (const Case& c : cases) {
    std::string asked;
    GetUserStatusHandler h([&](std::string_view name) {
      asked = name;
      return c.report;
    });
    Response r = h.Handle({{"username", "Alice"}});
    ASSERT_TRUE(r.success) << c.what;
    // The capital A must survive: the handler passes the name on as it was sent.
    EXPECT_EQ(asked, "Alice") << c.what;
    // Comparing the dumped text makes the order of the keys count as well as their values.
    EXPECT_EQ(r.data.dump(), c.want.dump()) << c.what;
  }
}

// Only the lookup is filled in here, and it answers that there is no row; the query still
// succeeds, since "no such row" is an answer and not an error.
TEST(GetUserStatusHandlerTest, IsRoutedWithoutAuthentication) {
  utils::FlagWatcher flags;
  handler::HandlerDeps deps(flags);
  deps.user_status = [](std::string_view) {
    UserStatusReport none;
    none.verifier_row = false;
    return none;
  };
  Router routes = handler::NewRouter(deps);
  // Checked first because operator[] below would quietly insert an empty route for a missing name.
  ASSERT_EQ(routes.count("get_user_status"), 1u);
  EXPECT_FALSE(routes["get_user_status"].NeedAuthenticated);
  EXPECT_TRUE(routes["get_user_status"].Handler->Handle({{"username", "bob"}}).success);
}

}  // namespace
}  // namespace dz::ipc::testing
