#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "lib/user/user.h"

namespace dz::user {

namespace {

// Decodes one UTF-8 sequence at `pos`. A malformed byte decodes to a value
// above the Unicode range, so it only ever equals the same malformed byte.
char32_t nextCodePoint(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t lead = byte(pos);
  size_t len = lead < 0x80           ? 1
               : (lead >> 5) == 0x6  ? 2
               : (lead >> 4) == 0xE  ? 3
               : (lead >> 3) == 0x1E ? 4
                                     : 0;
  if (len == 0 || pos + len > s.size()) return 0x110000 + byte(pos++);
  char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0x110000 + byte(pos++);
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += len;
  return cp;
}

struct Folding {
  char32_t from, to;
};

// Unicode simple case folding, generated from the Unicode Character Database
// by gen_case_folding.py beside this file (which says how to regenerate it).
constexpr Folding kSimpleFolding[] = {
#include "lib/user/case_folding.inc"
};

// The simple case folding of `c`; a code point without one, and a malformed
// byte, is its own folding.
char32_t fold(char32_t c) {
  const auto* end = std::end(kSimpleFolding);
  const auto* it = std::lower_bound(std::begin(kSimpleFolding), end, c,
                                    [](const Folding& f, char32_t v) { return f.from < v; });
  return it != end && it->from == c ? it->to : c;
}

}  // namespace

bool SameUsername(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(nextCodePoint(a, i)) != fold(nextCodePoint(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace dz::user
