#include "signing/headers.h"

#include <locale>
#include <optional>

namespace dz::signing {
namespace {

// Unicode character classes come from a UTF-8 locale of the C library; where
// none is installed, non-ASCII characters other than the replacement
// character (what undecodable bytes become) count as letters.
std::optional<std::locale> Utf8Locale() {
  for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
    try {
      return std::locale(name);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

const std::ctype<wchar_t>* UnicodeClasses() {
  static const std::optional<std::locale> loc = Utf8Locale();
  static const std::ctype<wchar_t>* facet =
      loc ? &std::use_facet<std::ctype<wchar_t>>(*loc) : nullptr;
  return facet;
}

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool IsValid(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  }
  if (c == kReplacement) return false;
  const std::ctype<wchar_t>* classes = UnicodeClasses();
  if (classes == nullptr || sizeof(wchar_t) < 4) return true;
  return classes->is(std::ctype_base::alpha | std::ctype_base::digit, static_cast<wchar_t>(c));
}

bool isInvalidSignHeaderRune(char32_t c) { return !(c == '(' || c == ')' || IsValid(c)); }

}  // namespace dz::signing
