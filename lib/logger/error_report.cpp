/*
 * Derives the time of the next report from two times kept under one mutex: the first unreported
 * error and the last report.
 */
#include "lib/logger/error_report.h"

#include <algorithm>

namespace dz::logger {

using namespace std::chrono_literals;

void ErrorReporter::NotifyErrorFired() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    if (first_error_) return;
    first_error_ = now_();
    listener = on_pending_;
  }
  // Called unlocked, because a listener may ask for ReportDueAt, which locks mu_.
  if (listener) listener();
}

bool ErrorReporter::NeedReport() {
  std::optional<Clock::time_point> due = ReportDueAt();
  return due && now_() >= *due;
}

std::optional<Clock::time_point> ErrorReporter::ReportDueAt() {
  std::lock_guard lock(mu_);
  if (!first_error_) return std::nullopt;
  Clock::time_point due = *first_error_ + 10s;
  // After a report at hour 0, an error at hour 5 waits until hour 24.
  if (last_sent_) due = std::max(due, *last_sent_ + 24h);
  return due;
}

void ErrorReporter::OnPending(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  on_pending_ = std::move(listener);
}

void ErrorReporter::SetLastErrorSent(Clock::time_point t) {
  std::lock_guard lock(mu_);
  last_sent_ = t;
  first_error_.reset();
}

ErrorReporter& ErrorReports() {
  // Never deleted, so logging during static destruction still finds it.
  static auto* reporter = new ErrorReporter();
  return *reporter;
}

}  // namespace dz::logger
