#ifndef DZ_IPC_IPC_LOG_H_
#define DZ_IPC_IPC_LOG_H_

#include "lib/logger/logger.h"

namespace dz::ipc {
// The component logger "lib_ipc", shared by the server, the handshake and the
// action handlers.
logger::Logger& Log();
}  // namespace dz::ipc

#endif  // DZ_IPC_IPC_LOG_H_
