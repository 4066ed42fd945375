#ifndef DZ_HANDLER_HANDLER_LOG_H_
#define DZ_HANDLER_HANDLER_LOG_H_

#include "lib/logger/logger.h"

namespace dz::handler {
// The component logger "lib_handler".
logger::Logger& Log();
}  // namespace dz::handler

#endif  // DZ_HANDLER_HANDLER_LOG_H_
