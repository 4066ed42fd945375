#ifndef DZ_SYSTEM_SYSTEM_LOG_H_
#define DZ_SYSTEM_SYSTEM_LOG_H_

#include "lib/logger/logger.h"

namespace dz::system {
// The component logger "lib_system".
logger::Logger& Log();
}  // namespace dz::system

#endif  // DZ_SYSTEM_SYSTEM_LOG_H_
