#include "lib/crypto/crypto_log.h"

namespace dz::crypto {
DZ_COMPONENT_LOGGER(Log, "lib_crypto")
}  // namespace dz::crypto
