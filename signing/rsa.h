// RSASSA-PKCS1-v1_5 signatures with SHA-256 (RFC 8017).
//
// Thread safety: pure function.

#ifndef DZ_SIGNING_RSA_H_
#define DZ_SIGNING_RSA_H_

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace dz::signing {

// Signs `data` with the key given as standard Base64 of a PKCS #1 DER RSA
// private key. The signature is as long as the key's modulus.
// Errors: "private key decode error: <cause>", "ParsePKCS1PrivateKey err:
// <cause>", "Error from signing:: <cause>".
Result<std::string> RsaSignWithSha256(std::string_view private_key, std::string_view data);

}  // namespace dz::signing

#endif  // DZ_SIGNING_RSA_H_
