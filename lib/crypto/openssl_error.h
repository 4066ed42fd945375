// OpenSSL's error queue as an Error value.
//
// Thread safety: OpenSSL's error queue is per thread.

#ifndef DZ_CRYPTO_OPENSSL_ERROR_H_
#define DZ_CRYPTO_OPENSSL_ERROR_H_

#include <string_view>

#include "lib/base/error.h"

namespace dz::crypto {

// The text of the oldest queued OpenSSL error, or `fallback` when none is
// queued; the queue is emptied either way.
Error OpenSslError(std::string_view fallback);

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_OPENSSL_ERROR_H_
