// Overwrites secret bytes with zeros in a way the compiler cannot drop.
//
// Thread safety: operates on the caller's buffer only.

#ifndef DZ_CRYPTO_WIPE_H_
#define DZ_CRYPTO_WIPE_H_

#include <openssl/crypto.h>

#include <string>

namespace dz::crypto {

inline void Wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_WIPE_H_
