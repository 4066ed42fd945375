// When the log tails are due for upload: after an error-level entry, at most
// once a day, and not before 10 seconds have passed since that first error.
// Both are intervals since something this process saw, so they run on the
// monotonic clock: setting the wall clock back or forth neither delays nor
// hastens a report.
//
// Thread safety: all operations take the reporter's mutex.

#ifndef DZ_LOGGER_ERROR_REPORT_H_
#define DZ_LOGGER_ERROR_REPORT_H_

#include <functional>
#include <mutex>
#include <optional>

#include "lib/base/time.h"

namespace dz::logger {

class ErrorReporter {
 public:
  using NowFunc = std::function<Clock::time_point()>;
  explicit ErrorReporter(NowFunc now = [] { return Clock::now(); }) : now_(std::move(now)) {}

  // Notes the time of the first error not yet reported.
  void NotifyErrorFired();
  // True when an error is pending, the last report is at least 24 hours old
  // (or there was none) and the first pending error is at least 10 s old.
  bool NeedReport();
  // When NeedReport turns true for the pending error; nothing when no error
  // is pending.
  std::optional<Clock::time_point> ReportDueAt();
  // Records a report sent at `t` and clears the pending error.
  void SetLastErrorSent(Clock::time_point t);
  // Calls `listener` whenever an error becomes pending (on the logging thread,
  // outside the reporter's lock), so a waiter can work out the new due time.
  void OnPending(std::function<void()> listener);

 private:
  std::mutex mu_;
  NowFunc now_;
  std::function<void()> on_pending_;
  std::optional<Clock::time_point> first_error_;
  std::optional<Clock::time_point> last_sent_;
};

// The process-wide reporter that the loggers' hook feeds.
ErrorReporter& ErrorReports();

inline void NotifyErrorFired() { ErrorReports().NotifyErrorFired(); }
inline bool NeedReport() { return ErrorReports().NeedReport(); }
inline void SetLastErrorSent(Clock::time_point t) { ErrorReports().SetLastErrorSent(t); }

}  // namespace dz::logger

#endif  // DZ_LOGGER_ERROR_REPORT_H_
