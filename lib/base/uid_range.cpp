/*
 * Scans login.defs text line by line, starting from the default range and overwriting a bound only
 * when its line parses completely. A later valid line for the same key wins. The two bounds are
 * set independently, and their order is not checked.
 */
#include "lib/base/uid_range.h"

#include <charconv>

namespace dz {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view Trimmed(std::string_view s) {
  size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

// Trailing text or an int64_t overflow fails, so "1000 # note" is rejected whole.
bool WholeNumber(std::string_view text, int64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

UidRange ParseUidRange(std::string_view login_defs) {
  UidRange range;
  while (!login_defs.empty()) {
    size_t end = login_defs.find('\n');
    std::string_view line = Trimmed(login_defs.substr(0, end));
    login_defs.remove_prefix(end == std::string_view::npos ? login_defs.size() : end + 1);
    // Blanks may precede the carriage return, so the line is trimmed again after removing it.
    if (!line.empty() && line.back() == '\r') line = Trimmed(line.substr(0, line.size() - 1));
    size_t sep = line.find_first_of(kBlanks);
    if (line.empty() || line.front() == '#' || sep == std::string_view::npos) continue;
    std::string_view key = line.substr(0, sep);
    int64_t value = 0;
    if (!WholeNumber(Trimmed(line.substr(sep)), value)) continue;
    if (key == "UID_MIN") range.min = value;
    if (key == "UID_MAX") range.max = value;
  }
  return range;
}

}  // namespace dz
