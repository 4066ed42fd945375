// The shared log capture, under the name the crypto tests use.

#ifndef DZ_TESTS_CRYPTO_LOG_CAPTURE_H_
#define DZ_TESTS_CRYPTO_LOG_CAPTURE_H_

#include "tests/support/log_capture.h"

namespace dz::crypto {
using dz::testing::LogCapture;
}  // namespace dz::crypto

#endif  // DZ_TESTS_CRYPTO_LOG_CAPTURE_H_
