/*
 * Parses the sign by hand and the digits as an unsigned magnitude, so the full int64 range,
 * INT64_MIN included, can be checked and negated without signed overflow.
 */
#include "lib/base/decimal.h"

#include <charconv>
#include <cstdint>

namespace dz {

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", text));
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars consumes all digits even on overflow, so an overlong number followed by letters
  // reports bad syntax, not range.
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", text));
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // 9223372036854775808 passes only with a minus sign.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": value out of range", text));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace dz
