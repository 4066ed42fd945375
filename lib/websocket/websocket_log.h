#ifndef DZ_WEBSOCKET_WEBSOCKET_LOG_H_
#define DZ_WEBSOCKET_WEBSOCKET_LOG_H_

#include "lib/logger/logger.h"

namespace dz::websocket {
// The component logger "lib_websocket".
logger::Logger& Log();
}  // namespace dz::websocket

#endif  // DZ_WEBSOCKET_WEBSOCKET_LOG_H_
