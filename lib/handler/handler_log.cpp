#include "lib/handler/handler_log.h"

namespace dz::handler {
DZ_COMPONENT_LOGGER(Log, "lib_handler")
}  // namespace dz::handler
