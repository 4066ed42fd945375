// Local time on Windows from the C runtime (which follows the system's time
// zone). Windows names zones in words ("W. Europe Standard Time"); the log
// wants an abbreviation, so the initials stand in, and UTC is "UTC".

#include <time.h>
#include <windows.h>

#include <cctype>
#include <cwctype>

#include "lib/base/time.h"

namespace dz {
namespace {

std::string ZoneAbbreviation(bool dst, long offset_seconds) {
  if (offset_seconds == 0) return "UTC";
  // The system's own zone names: the C runtime's copy of them (_get_tzname)
  // is missing from the msvcrt that mingw-w64 links by default.
  TIME_ZONE_INFORMATION zone{};
  if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return "";
  const wchar_t* name = dst ? zone.DaylightName : zone.StandardName;
  std::string initials;
  bool word_start = true;
  for (const wchar_t* c = name; *c; ++c) {
    if (word_start && std::iswalpha(*c) && *c < 0x80) {
      initials.push_back(static_cast<char>(std::toupper(static_cast<int>(*c))));
    }
    word_start = *c == L' ';
  }
  return initials;
}

}  // namespace

LocalTime ToLocalTime(WallTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  __time64_t tt = static_cast<__time64_t>(secs.count());
  struct tm tm {};
  _localtime64_s(&tm, &tt);
  struct tm as_utc = tm;
  const long offset = static_cast<long>(_mkgmtime64(&as_utc) - tt);
  return LocalTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<long>(std::chrono::nanoseconds(since - secs).count()),
                   offset,
                   ZoneAbbreviation(tm.tm_isdst > 0, offset)};
}

}  // namespace dz
