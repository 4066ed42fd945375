#ifndef DZ_SERVICE_SERVICE_LOG_H_
#define DZ_SERVICE_SERVICE_LOG_H_

#include "lib/logger/logger.h"

namespace dz::service {
// The component logger "lib_service".
logger::Logger& Log();
}  // namespace dz::service

#endif  // DZ_SERVICE_SERVICE_LOG_H_
