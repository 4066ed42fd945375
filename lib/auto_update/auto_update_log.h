#ifndef DZ_AUTO_UPDATE_AUTO_UPDATE_LOG_H_
#define DZ_AUTO_UPDATE_AUTO_UPDATE_LOG_H_

#include "lib/logger/logger.h"

namespace dz::auto_update {
// The component logger "lib_auto_update".
logger::Logger& Log();
}  // namespace dz::auto_update

#endif  // DZ_AUTO_UPDATE_AUTO_UPDATE_LOG_H_
