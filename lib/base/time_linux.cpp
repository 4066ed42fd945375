#include <time.h>

#include "lib/base/time.h"

namespace dz {

LocalTime ToLocalTime(WallTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<long>(std::chrono::nanoseconds(since - secs).count()),
                   tm.tm_gmtoff,
                   tm.tm_zone ? tm.tm_zone : ""};
}

}  // namespace dz
