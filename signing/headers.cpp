#include "signing/headers.h"

#include <algorithm>
#include <iterator>

namespace dz::signing {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Built in rather than asked of the C library: its answer depends on which
// locales are installed and, where wchar_t is 16 bits wide, cannot cover the
// code points beyond the Basic Multilingual Plane at all.
constexpr CodePointRange kLettersAndNumbers[] = {
#include "signing/unicode_table.inc"
};

bool IsLetterOrNumber(char32_t c) {
  auto it = std::upper_bound(std::begin(kLettersAndNumbers), std::end(kLettersAndNumbers), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(kLettersAndNumbers) && c <= std::prev(it)->last;
}

}  // namespace

bool IsValid(char32_t c) { return c == '-' || IsLetterOrNumber(c); }

bool isInvalidSignHeaderRune(char32_t c) { return !(c == '(' || c == ')' || IsValid(c)); }

}  // namespace dz::signing
