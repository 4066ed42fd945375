// Component loggers.
//
// Every package owns one Logger, named "lib_" + the package name, created with
// NewWithPath(component, "") and used through the LOG_* macros:
//
//   LOG_INFO(Log(), "SetDeviceStatus {}", status);
//
// A line is `time=... level=... msg=... func=... file=...` (see FormatLine).
// Until ResetLogPathAndLogLevel runs, loggers write to standard output at level
// 4 (info); after it, each writes to its log path through a CRLF converter and
// a size-rotating writer shared by every logger of that path. A logger created
// after the reset takes the reset's path and levels too.
//
// Entries of level error or more severe that a logger lets through mark the
// error-report state (see error_report.h).
//
// Thread safety: loggers may be used from any thread; each serialises its own
// entries. NewWithPath and ResetLogPathAndLogLevel may be called at any time.

#ifndef DZ_LOGGER_LOGGER_H_
#define DZ_LOGGER_LOGGER_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/base/time.h"

namespace dz::logger {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};
constexpr int kDefaultLevel = 4;

std::string_view LevelName(Level level);

// Where a logger's formatted lines go.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view line) = 0;
};

class Logger {
 public:
  Logger(std::string component, std::string path);

  const std::string& component() const { return component_; }
  std::string path() const;
  int level() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= this->level(); }

  // Writes one entry if `level` is enabled.
  void Write(Level level, std::string_view func, std::string_view file, int line,
             std::string_view msg);

 private:
  friend void ApplySettings(Logger& logger);
  friend void ResetLogPathAndLogLevel(const std::string&, const std::string&);

  const std::string component_;
  const bool own_path_;  // created with a path, which resets leave alone
  std::atomic<int> level_{kDefaultLevel};
  mutable std::mutex mu_;  // guards path_, output_ and serialises entries
  std::string path_;
  std::shared_ptr<Output> output_;
};

// Creates and registers a component logger. The reference stays valid for the
// life of the process.
Logger& NewWithPath(std::string component, std::string path);

// Gives every registered logger created without a path `log_path`, sets each
// one's level from `levels_file` (component=level lines; 4 when absent) and
// points every logger with a path at that path's rotating writer. The agent
// calls it once; a later call moves the same loggers to the new path.
void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& levels_file);

// Parses the levels file's text: lines split at "\n", "name=level", the level
// a whole decimal integer (a trailing "\r" makes it invalid).
std::map<std::string, int> ParseLevels(std::string_view text);

// One entry as written (before CRLF conversion), ending with "\n".
std::string FormatLine(WallTime time, Level level, std::string_view msg, std::string_view func,
                       std::string_view file, int line);

// Writes a value bare when it is made of [A-Za-z0-9-._/@^+] only, else quoted.
void AppendValue(std::string& out, std::string_view value);

}  // namespace dz::logger

#define DZ_LOG(target, level, ...)                                                       \
  do {                                                                                   \
    ::dz::logger::Logger& dz_logger_ = (target);                                         \
    if (dz_logger_.Enabled(level)) {                                                     \
      dz_logger_.Write(level, __func__, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
    }                                                                                    \
  } while (0)

#define LOG_PANIC(target, ...) DZ_LOG(target, ::dz::logger::Level::kPanic, __VA_ARGS__)
#define LOG_FATAL(target, ...) DZ_LOG(target, ::dz::logger::Level::kFatal, __VA_ARGS__)
#define LOG_ERROR(target, ...) DZ_LOG(target, ::dz::logger::Level::kError, __VA_ARGS__)
#define LOG_WARNING(target, ...) DZ_LOG(target, ::dz::logger::Level::kWarning, __VA_ARGS__)
#define LOG_INFO(target, ...) DZ_LOG(target, ::dz::logger::Level::kInfo, __VA_ARGS__)
#define LOG_DEBUG(target, ...) DZ_LOG(target, ::dz::logger::Level::kDebug, __VA_ARGS__)
#define LOG_TRACE(target, ...) DZ_LOG(target, ::dz::logger::Level::kTrace, __VA_ARGS__)

// Defines `::dz::logger::Logger& fn()` returning the package's component logger.
#define DZ_COMPONENT_LOGGER(fn, component)                                            \
  ::dz::logger::Logger& fn() {                                                        \
    static ::dz::logger::Logger& instance = ::dz::logger::NewWithPath(component, ""); \
    return instance;                                                                  \
  }

#endif  // DZ_LOGGER_LOGGER_H_
