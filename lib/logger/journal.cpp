/*
 * Holds back texts repeated within a period and gives each log level its journal prefix.
 */
#include "lib/logger/journal.h"

namespace dz::logger {

bool RepeatFilter::Pass(const std::string& text, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto found = passed_.find(text);
  // A refused text keeps its old time: with a one-minute period it passes at 0 s, not at 59 s, and
  // again at 60 s.
  if (found != passed_.end() && now - found->second < period_) return false;
  if (found != passed_.end()) {
    found->second = now;
    return true;
  }
  // Expired texts are swept only when the map is full.
  if (passed_.size() >= capacity_) {
    std::erase_if(passed_, [&](const auto& entry) { return now - entry.second >= period_; });
  }
  if (passed_.size() < capacity_) passed_.emplace(text, now);
  return true;
}

std::string_view JournalPrefix(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
      return "<2>";
    case Level::kError:
      return "<3>";
    case Level::kWarning:
      return "<4>";
    case Level::kInfo:
      return "<6>";
    case Level::kDebug:
    case Level::kTrace:
      break;
  }
  return "<7>";
}

}  // namespace dz::logger
