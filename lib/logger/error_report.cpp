#include "lib/logger/error_report.h"

namespace dz::logger {

void ErrorReporter::NotifyErrorFired() {
  std::lock_guard lock(mu_);
  if (first_error_ == WallTime{}) first_error_ = now_();
}

bool ErrorReporter::NeedReport() {
  using namespace std::chrono_literals;
  std::lock_guard lock(mu_);
  if (first_error_ == WallTime{}) return false;
  WallTime now = now_();
  bool day_since_last = last_sent_ == WallTime{} || now - last_sent_ >= 24h;
  return day_since_last && now - first_error_ >= 10s;
}

void ErrorReporter::SetLastErrorSent(WallTime t) {
  std::lock_guard lock(mu_);
  last_sent_ = t;
  first_error_ = WallTime{};
}

ErrorReporter& ErrorReports() {
  static auto* reporter = new ErrorReporter();
  return *reporter;
}

}  // namespace dz::logger
