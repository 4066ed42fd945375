#ifndef DZ_ACTIVITY_ACTIVITY_LOG_H_
#define DZ_ACTIVITY_ACTIVITY_LOG_H_

#include "lib/logger/logger.h"

namespace dz::activity {
// The component logger "lib_activity_service".
logger::Logger& Log();
}  // namespace dz::activity

#endif  // DZ_ACTIVITY_ACTIVITY_LOG_H_
