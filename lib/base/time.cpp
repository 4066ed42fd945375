/*
 * Formats local times with their UTC offset, and durations as decimal seconds without trailing
 * zeros.
 */
#include "lib/base/time.h"

#include <fmt/format.h>

#include <cstdlib>

namespace dz {

std::string FormatRfc3339(WallTime t) {
  LocalTime lt = ToLocalTime(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.year, lt.month, lt.day,
                                lt.hour, lt.minute, lt.second);
  if (lt.offset_seconds == 0) return out + "Z";
  // The sign is written separately, so the split works on magnitude: -12600 seconds gives 210
  // minutes, hence "-03:30".
  long off = std::labs(lt.offset_seconds) / 60;
  return out + fmt::format("{}{:02}:{:02}", lt.offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
}

std::string FormatDuration(Duration d) {
  auto ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  // Negating after the cast to unsigned keeps the most negative count well defined.
  unsigned long long abs = ns < 0 ? -static_cast<unsigned long long>(ns) : ns;
  unsigned long long whole = abs / 1000000000ULL, frac = abs % 1000000000ULL;
  if (frac == 0) return fmt::format("{}{}s", sign, whole);
  // Padding to nine digits keeps leading zeros: 50 ms becomes "050000000", then "0.05s".
  std::string digits = fmt::format("{:09}", frac);
  digits.erase(digits.find_last_not_of('0') + 1);
  return fmt::format("{}{}.{}s", sign, whole, digits);
}

}  // namespace dz
