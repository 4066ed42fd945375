/*
 * Turns a count of failed turns into a redial wait: RedialBound picks the ceiling, and RedialDelay
 * scales it by a fraction the caller supplies.
 */
#include "lib/base/backoff.h"

#include <algorithm>
#include <mutex>
#include <random>

namespace dz {
namespace {

using Millis = std::chrono::milliseconds;

Duration Scale(Duration bound, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Whole milliseconds: the "sleep" line shows three decimals.
  auto ms = std::chrono::duration_cast<Millis>(bound).count();
  // Adding 0.5 makes the truncating cast round to the nearest millisecond.
  return Millis(static_cast<int64_t>(static_cast<double>(ms) * fraction + 0.5));
}

}  // namespace

Duration RedialBound(int failures) {
  if (failures <= 0) return std::chrono::seconds(3);
  if (failures >= 4) return std::chrono::seconds(10);
  // Failures 1, 2 and 3 give 1, 3 and 7 s.
  return std::chrono::seconds((int64_t{1} << failures) - 1);
}

Duration RedialDelay(BackOffForm form, int failures, double fraction) {
  const Duration bound = RedialBound(failures);
  switch (form) {
    case BackOffForm::kFixed:
      return failures <= 0 ? Duration::zero() : bound;
    case BackOffForm::kFullJitter:
      return Scale(bound, fraction);
    case BackOffForm::kEqualJitter:
      if (failures <= 0) return Scale(bound, fraction);
      // With 3 failures and fraction 0.5: 3.5 s + 1.75 s = 5.25 s.
      return bound / 2 + Scale(bound / 2, fraction);
  }
  return bound;
}

double ProcessRandomFraction() {
  static std::mutex mu;
  static std::mt19937_64 generator{[] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }()};
  // Each draw changes the shared generator, so draws take turns.
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace dz
