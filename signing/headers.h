// Which characters may appear in a field of "Z-Aruz-Sign-Headers"; every
// other character separates fields.
//
// Thread safety: pure functions.

#ifndef DZ_SIGNING_HEADERS_H_
#define DZ_SIGNING_HEADERS_H_

namespace dz::signing {

// A Unicode letter (general category L*), a Unicode number (N*: digits, but
// also "²" and "½"), or "-". The classes come from a table built into the
// program (Unicode 15.0, like the user-name folding), the same on every system and in every locale.
bool IsValid(char32_t c);

// True for a separator: anything but "(", ")" and IsValid characters.
bool isInvalidSignHeaderRune(char32_t c);

}  // namespace dz::signing

#endif  // DZ_SIGNING_HEADERS_H_
