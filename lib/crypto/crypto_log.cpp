/*
 * Defines the logger that file protection uses to report skipped accounts.
 */
#include "lib/crypto/crypto_log.h"
#include "lib/logger/components.h"

namespace dz::crypto {
DZ_PACKAGE_LOGGER(Log, "lib_crypto")
}  // namespace dz::crypto
