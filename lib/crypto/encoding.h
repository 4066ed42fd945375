// Hexadecimal and standard Base64 (RFC 4648 alphabet, "=" padding).
//
// The *To forms write exactly the encoded length into `out` and nothing more
// (no terminator), so they can fill a fixed region such as a Protector view.
//
// Thread safety: pure functions.

#ifndef DZ_CRYPTO_ENCODING_H_
#define DZ_CRYPTO_ENCODING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace dz::crypto {

constexpr size_t Base64Length(size_t n) { return 4 * ((n + 2) / 3); }

// Lower-case hexadecimal, two digits per byte.
void HexEncodeTo(std::span<const uint8_t> in, char* out);
std::string HexEncode(std::string_view in);

void Base64EncodeTo(std::span<const uint8_t> in, char* out);
std::string Base64Encode(std::string_view in);

// Standard Base64 with padding; line breaks are skipped. Error: "illegal base64 data at input
// byte <offset>".
Result<std::string> Base64Decode(std::string_view in);

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_ENCODING_H_
