#ifndef DZ_UPDATER_UPDATER_LOG_H_
#define DZ_UPDATER_UPDATER_LOG_H_

#include "lib/logger/logger.h"

namespace dz::updater {
// The component logger "lib_updater".
logger::Logger& Log();
}  // namespace dz::updater

#endif  // DZ_UPDATER_UPDATER_LOG_H_
