#ifndef DZ_CRYPTO_CRYPTO_LOG_H_
#define DZ_CRYPTO_CRYPTO_LOG_H_

#include "lib/logger/logger.h"

namespace dz::crypto {
// The component logger "lib_crypto".
logger::Logger& Log();
}  // namespace dz::crypto

#endif  // DZ_CRYPTO_CRYPTO_LOG_H_
