// Wall-clock helpers: local time in the forms the logs and records use.
//
// Thread safety: all functions are safe to call from any thread.

#ifndef DZ_BASE_TIME_H_
#define DZ_BASE_TIME_H_

#include <chrono>
#include <string>

#include "lib/base/context.h"

namespace dz {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

struct LocalTime {
  int year, month, day, hour, minute, second;
  long nanos;           // fraction of the second
  long offset_seconds;  // east of UTC
  std::string zone;     // abbreviation, e.g. "UTC", "CET"
};

LocalTime ToLocalTime(WallTime t);

// "2026-12-15T02:12:21Z", "2026-12-15T03:12:21+01:00": RFC 3339, whole seconds.
std::string FormatRfc3339(WallTime t);

// "5s", "1.5s", "0.1s": a duration as seconds with the unit letter s.
std::string FormatDuration(Duration d);

}  // namespace dz

#endif  // DZ_BASE_TIME_H_
