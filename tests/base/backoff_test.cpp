/*
 * Checks how the wait before a redial grows with the failures and how much of it is random in each
 * form. RedialDelay takes its random draw as a parameter, so its bounds are tested exactly, while
 * the source of the draws is sampled separately.
 */
#include "lib/base/backoff.h"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/time.h"

namespace dz {
namespace {

using std::chrono::milliseconds;

int64_t Ms(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

TEST(RedialDelayTest, BoundsAndFloorsOfEachForm) {
  struct Case {
    BackOffForm form;
    int failures;
    int64_t least_ms, most_ms;  // the draws 0 and 1
  };
  // The longest wait runs 1000, 3000, 7000 ms and then stays at 10000. Full jitter draws from zero
  // up to that limit, equal jitter from half of it, so 3 failures give 3500 to 7000. With no
  // failures the fixed form does not wait, but both jitter forms spread over 0 to 3000.
  const std::vector<Case> cases = {
      {BackOffForm::kFixed, 0, 0, 0},
      {BackOffForm::kFixed, 1, 1000, 1000},
      {BackOffForm::kFixed, 2, 3000, 3000},
      {BackOffForm::kFixed, 3, 7000, 7000},
      {BackOffForm::kFixed, 4, 10000, 10000},
      {BackOffForm::kFixed, 30, 10000, 10000},
      {BackOffForm::kFullJitter, 0, 0, 3000},
      {BackOffForm::kFullJitter, 1, 0, 1000},
      {BackOffForm::kFullJitter, 4, 0, 10000},
      {BackOffForm::kEqualJitter, 0, 0, 3000},
      {BackOffForm::kEqualJitter, 1, 500, 1000},
      {BackOffForm::kEqualJitter, 2, 1500, 3000},
      {BackOffForm::kEqualJitter, 3, 3500, 7000},
      {BackOffForm::kEqualJitter, 9, 5000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.form) << " after " << c.failures);
    EXPECT_EQ(Ms(RedialDelay(c.form, c.failures, 0.0)), c.least_ms);
    EXPECT_EQ(Ms(RedialDelay(c.form, c.failures, 1.0)), c.most_ms);
    int64_t middle = Ms(RedialDelay(c.form, c.failures, 0.5));
    EXPECT_GE(middle, c.least_ms);
    EXPECT_LE(middle, c.most_ms);
    // A draw outside [0, 1] is held to the bounds.
    EXPECT_EQ(Ms(RedialDelay(c.form, c.failures, 7.0)), c.most_ms);
  }
}

TEST(RedialDelayTest, TheLogShowsMilliseconds) {
  // With no failures the delay is the draw times 3000 ms, so 2.417 / 3 gives 2417 ms.
  EXPECT_EQ(FormatDuration(RedialDelay(BackOffForm::kEqualJitter, 0, 2.417 / 3)), "2.417s");
  EXPECT_EQ(FormatDuration(RedialDelay(BackOffForm::kEqualJitter, 1, 1.0)), "1s");
}

TEST(ProcessRandomFractionTest, DrawsSpreadOverTheUnitInterval) {
  std::set<int> tenths;
  for (int i = 0; i < 1000; ++i) {
    double f = ProcessRandomFraction();
    ASSERT_GE(f, 0.0);
    ASSERT_LE(f, 1.0);
    tenths.insert(static_cast<int>(f * 10));
  }
  // An even spread leaves a given tenth empty with a chance of 0.9 to the power 1000, about 1e-46,
  // so this does not fail by bad luck.
  EXPECT_GE(tenths.size(), 9u) << "a thousand draws leave whole tenths of [0, 1] empty";
}

}  // namespace
}  // namespace dz
