#include "lib/logger/journal.h"

namespace dz::logger {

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
