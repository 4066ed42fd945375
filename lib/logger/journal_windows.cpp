// Windows has no journal stream: the service's lines live in its log file
// alone, so there is nothing to keep and nothing to copy.

#include "lib/logger/journal.h"

namespace dz::logger {

void KeepJournalStream() {}

void WriteJournal(Level, std::string_view) {}

}  // namespace dz::logger
