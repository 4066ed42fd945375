#ifndef DZ_USER_USER_LOG_H_
#define DZ_USER_USER_LOG_H_

#include "lib/logger/logger.h"

namespace dz::user {
// The component logger "lib_user".
logger::Logger& Log();
}  // namespace dz::user

#endif  // DZ_USER_USER_LOG_H_
