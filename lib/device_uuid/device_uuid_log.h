#ifndef DZ_DEVICE_UUID_DEVICE_UUID_LOG_H_
#define DZ_DEVICE_UUID_DEVICE_UUID_LOG_H_

#include "lib/logger/logger.h"

namespace dz::device_uuid {
// The component logger "lib_device_uuid".
logger::Logger& Log();
}  // namespace dz::device_uuid

#endif  // DZ_DEVICE_UUID_DEVICE_UUID_LOG_H_
