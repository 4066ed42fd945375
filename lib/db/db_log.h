#ifndef DZ_DB_DB_LOG_H_
#define DZ_DB_DB_LOG_H_

#include "lib/logger/logger.h"

namespace dz::db {
// The component logger "lib_db".
logger::Logger& Log();
}  // namespace dz::db

#endif  // DZ_DB_DB_LOG_H_
