#ifndef DZ_USER_PLATFORM_PLATFORM_LOG_H_
#define DZ_USER_PLATFORM_PLATFORM_LOG_H_

#include "lib/logger/logger.h"

namespace dz::user::platform {
// The component logger "lib_user_platform": the lines of the local account
// operations, apart from the account interface's own ("lib_user").
logger::Logger& Log();
}  // namespace dz::user::platform

#endif  // DZ_USER_PLATFORM_PLATFORM_LOG_H_
