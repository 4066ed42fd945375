// Windows keeps no journal stream; warning and error lines go to the
// Application event log instead, under the event source "dedeza-zivodez"
// that `ctl install` and the .msi register, with the agent's own program as
// the message file (one message, "%1", see event_messages.mc), so Event
// Viewer shows each line's text. Loops log a failure on every turn: the same
// text is reported at most once a minute.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "lib/base/utf16_windows.h"
#include "lib/logger/journal.h"

namespace dz::logger {
namespace {

// The one message of the message file: its text is the event's first
// string.
constexpr DWORD kLineEventId = 1;
constexpr wchar_t kEventSource[] = L"dedeza-zivodez";
constexpr auto kRepeatAfter = std::chrono::minutes(1);

std::once_flag g_once;
std::atomic<HANDLE> g_source{nullptr};

// The line without its time field: Event Viewer shows the event's own time,
// and the same failure logged again must compare equal.
std::string_view WithoutTime(std::string_view line) {
  if (line.starts_with("time=\"")) {
    if (size_t end = line.find("\" ", 6); end != std::string_view::npos)
      line.remove_prefix(end + 2);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// True when `text` was not reported within the last minute (and is now).
bool DueForReport(const std::string& text) {
  static RepeatFilter filter(kRepeatAfter);
  return filter.Pass(text, RepeatFilter::Clock::now());
}

}  // namespace

void KeepJournalStream() {
  std::call_once(g_once, [] { g_source = RegisterEventSourceW(nullptr, kEventSource); });
}

void WriteJournal(Level level, std::string_view line) {
  WORD type = 0;
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      type = EVENTLOG_ERROR_TYPE;
      break;
    case Level::kWarning:
      type = EVENTLOG_WARNING_TYPE;
      break;
    default:
      return;  // the log file has the rest
  }
  // Only the agent opens the event source (when it points its standard
  // error at its file); the tools and tests report nothing.
  if (g_source == nullptr) return;
  const std::string text(WithoutTime(line));
  if (!DueForReport(text)) return;
  const std::wstring wide = Widen(text);
  const wchar_t* strings[] = {wide.c_str()};
  ReportEventW(g_source.load(), type, 0, kLineEventId, nullptr, 1, 0, strings, nullptr);
}

}  // namespace dz::logger
