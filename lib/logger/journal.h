// Log lines for the systemd journal. Under systemd the service's standard
// error is a journal stream, and a "<N>" in front of a line gives it its
// priority, so `journalctl -u dedeza-zivodez` shows each line at its level.
// The log file is written exactly as without systemd; the agent later points
// its own standard error at stderr.txt, so the journal stream is kept aside
// before that happens.
//
// Thread safety: every function may be called from any thread.

#ifndef DZ_LOGGER_JOURNAL_H_
#define DZ_LOGGER_JOURNAL_H_

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/logger/logger.h"

namespace dz::logger {

// Lets a text through at most once per period: the event log (Windows) is
// kept from filling with the failure a loop logs on every turn. Remembers
// at most `capacity` texts; one more is let through unremembered rather
// than dropped. Thread-safe.
class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatFilter(Clock::duration period, size_t capacity = 256)
      : period_(period), capacity_(capacity) {}
  // True when `text` did not pass within the period before `now`.
  bool Pass(const std::string& text, Clock::time_point now);

 private:
  const Clock::duration period_;
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> passed_;  // guarded by mu_
};

// The priority prefix of a level: panic and fatal "<2>", error "<3>",
// warning "<4>", info "<6>", debug and trace "<7>".
std::string_view JournalPrefix(Level level);

// Under systemd (JOURNAL_STREAM or INVOCATION_ID set) keeps a copy of the
// present standard error as the journal stream; elsewhere nothing. Only the
// first call decides.
void KeepJournalStream();

// Writes the prefix and `line` (which ends in a newline) to the kept journal
// stream; nothing when there is none.
void WriteJournal(Level level, std::string_view line);

}  // namespace dz::logger

#endif  // DZ_LOGGER_JOURNAL_H_
