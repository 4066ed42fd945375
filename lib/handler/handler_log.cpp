/*
 * Defines the one logger that the message handlers share.
 */
#include "lib/handler/handler_log.h"
#include "lib/logger/components.h"

namespace dz::handler {
DZ_PACKAGE_LOGGER(Log, "lib_handler")
}  // namespace dz::handler
