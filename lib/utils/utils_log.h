#ifndef DZ_UTILS_UTILS_LOG_H_
#define DZ_UTILS_UTILS_LOG_H_

#include "lib/logger/logger.h"

namespace dz::utils {
// The component logger "lib_utils".
logger::Logger& Log();
}  // namespace dz::utils

#endif  // DZ_UTILS_UTILS_LOG_H_
