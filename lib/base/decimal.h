// Strict decimal integers: the whole text is an optional sign and digits,
// nothing else (no spaces, no line break), within the range of int64.
//
// Thread safety: a pure function.

#ifndef DZ_BASE_DECIMAL_H_
#define DZ_BASE_DECIMAL_H_

#include <cstdint>
#include <string_view>

#include "lib/base/error.h"

namespace dz {

Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace dz

#endif  // DZ_BASE_DECIMAL_H_
