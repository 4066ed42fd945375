// Which characters may appear in a field of "Z-Aruz-Sign-Headers"; every
// other character separates fields.
//
// Thread safety: pure functions.

#ifndef DZ_SIGNING_HEADERS_H_
#define DZ_SIGNING_HEADERS_H_

namespace dz::signing {

// A Unicode letter, a Unicode number, or "-". ASCII is classified exactly;
// other code points by the C library's UTF-8 character classes.
bool IsValid(char32_t c);

// True for a separator: anything but "(", ")" and IsValid characters.
bool isInvalidSignHeaderRune(char32_t c);

}  // namespace dz::signing

#endif  // DZ_SIGNING_HEADERS_H_
