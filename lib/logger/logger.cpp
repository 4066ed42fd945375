#include "lib/logger/logger.h"
#include "lib/logger/components.h"
#include "lib/logger/terminal.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "lib/base/decimal.h"
#include "lib/base/file.h"
#include "lib/logger/error_report.h"
#include "lib/logger/journal.h"
#include "lib/logger/rotate.h"

namespace dz::logger {
namespace {

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

class StdoutOutput : public Output {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

// A command-line tool's terminal: its standard output is the tool's own.
class StderrOutput : public Output {
 public:
  void Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

// CRLF conversion in front of a shared rotating writer.
class FileOutput : public Output {
 public:
  explicit FileOutput(std::shared_ptr<RotateLogWriter> writer) : writer_(std::move(writer)) {}
  void Write(std::string_view line) override {
    // One write per entry, so that it is kept whole or not at all; a failed
    // write drops the entry, and the writer has already reported it.
    std::string converted;
    converted.reserve(line.size() + 8);
    CrlfConverter::Convert(line, [&](std::string_view piece) { converted.append(piece); });
    (void)writer_->Write(converted);
  }

 private:
  std::shared_ptr<RotateLogWriter> writer_;
};

struct Registry {
  std::mutex mu;
  std::deque<Logger> loggers;  // deque: references stay valid as it grows
  // What the last reset said, applied to loggers created after it.
  std::optional<std::string> log_path;
  std::map<std::string, int> levels;
  // What UseTerminal said, for loggers that no reset has placed.
  std::optional<int> terminal_level;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // never destroyed: loggers outlive statics
  return *registry;
}

std::shared_ptr<Output> StdoutSink() {
  static auto out = std::make_shared<StdoutOutput>();
  return out;
}

std::shared_ptr<Output> StderrSink() {
  static auto out = std::make_shared<StderrOutput>();
  return out;
}

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The bare function name: the text after the last "." or "::".
std::string_view BareFunc(std::string_view func) {
  size_t pos = func.find_last_of(".:");
  return pos == std::string_view::npos ? func : func.substr(pos + 1);
}

}  // namespace

std::string_view LevelName(Level level) {
  int i = static_cast<int>(level);
  return (i >= 0 && i <= 6) ? kLevelNames[i] : "unknown";
}

void AppendValue(std::string& out, std::string_view value) {
  bool bare = !value.empty();
  for (char c : value) bare = bare && IsBareChar(c);
  if (bare) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string FormatLine(WallTime time, Level level, std::string_view msg, std::string_view func,
                       std::string_view file, int line) {
  std::string out;
  out.reserve(96 + msg.size());
  out += "time=";
  AppendValue(out, FormatRfc3339(time));
  out += " level=";
  AppendValue(out, LevelName(level));
  if (!msg.empty()) {
    out += " msg=";
    AppendValue(out, msg);
  }
  out += " func=";
  AppendValue(out, BareFunc(func));
  out += " file=";
  AppendValue(out, fmt::format("{}:{}", BaseName(file), line));
  out += '\n';
  return out;
}

namespace {

// ParseLevels, also collecting the non-empty lines that are not entries.
std::map<std::string, int> parseLevels(std::string_view text, std::vector<std::string>* rejected) {
  std::map<std::string, int> levels;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto reject = [&] {
      if (rejected && !line.empty() && line != "\r") rejected->emplace_back(line);
    };
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) {
      reject();
      continue;
    }
    auto level = ParseDecimal(line.substr(eq + 1));
    if (!level || *level < INT32_MIN || *level > INT32_MAX) {
      reject();
      continue;
    }
    levels[std::string(line.substr(0, eq))] = static_cast<int>(*level);
  }
  return levels;
}

struct Declared {
  std::mutex mu;
  std::set<std::string, std::less<>> names;
};

Declared& GetDeclared() {
  static auto* declared = new Declared();  // used before main
  return *declared;
}

}  // namespace

std::map<std::string, int> ParseLevels(std::string_view text) { return parseLevels(text, nullptr); }

bool IsDeclared(std::string_view component) {
  Declared& d = GetDeclared();
  std::lock_guard lock(d.mu);
  return d.names.find(component) != d.names.end();
}

std::string DeclaredComponents() {
  Declared& d = GetDeclared();
  std::lock_guard lock(d.mu);
  std::string out;
  for (const std::string& name : d.names) {
    if (name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool DeclareComponent(std::string_view component) {
  Declared& d = GetDeclared();
  std::lock_guard lock(d.mu);
  d.names.emplace(component);
  return true;
}

namespace {
// The logger's own lines: the warnings about the levels file.
constexpr std::string_view kOwnComponent = "lib_logger";
[[maybe_unused]] const bool kOwnDeclared = DeclareComponent(kOwnComponent);
}  // namespace

Logger::Logger(std::string component, std::string path)
    : component_(std::move(component)),
      own_path_(!path.empty()),
      path_(std::move(path)),
      output_(StdoutSink()) {}

std::string Logger::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void Logger::Write(Level level, std::string_view func, std::string_view file, int line,
                   std::string_view msg) {
  if (!Enabled(level)) return;
  std::string text = FormatLine(WallClock::now(), level, msg, func, file, line);
  bool to_terminal = false;
  {
    std::lock_guard lock(mu_);
    output_->Write(text);
    to_terminal = output_ == StdoutSink() || output_ == StderrSink();
  }
  // Under systemd standard output already reaches the journal.
  if (!to_terminal) WriteJournal(level, text);
  // The hook covers panic to debug; only error and worse mark a report.
  if (static_cast<int>(level) <= static_cast<int>(Level::kError)) NotifyErrorFired();
}

// Applies the registry's remembered settings to one logger. Registry lock held.
void ApplySettings(Logger& logger) {
  Registry& reg = GetRegistry();
  if (!reg.log_path) {
    if (reg.terminal_level) {
      logger.level_ = *reg.terminal_level;
      std::lock_guard lock(logger.mu_);
      logger.output_ = StderrSink();
    }
    return;
  }
  auto it = reg.levels.find(logger.component_);
  logger.level_ = it == reg.levels.end() ? kDefaultLevel : it->second;
  std::lock_guard lock(logger.mu_);
  // Loggers created without a path of their own follow the latest reset.
  if (!logger.own_path_) logger.path_ = *reg.log_path;
  if (!logger.path_.empty()) {
    logger.output_ = std::make_shared<FileOutput>(WriterForPath(logger.path_));
  }
}

Logger& NewWithPath(std::string component, std::string path) {
  DeclareComponent(component);
  Registry& reg = GetRegistry();
  std::lock_guard lock(reg.mu);
  Logger& logger = reg.loggers.emplace_back(std::move(component), std::move(path));
  ApplySettings(logger);
  return logger;
}

void ResetLogPathAndLogLevel(const std::string& log_path, const std::string& levels_file) {
  std::map<std::string, int> levels;
  std::vector<std::string> rejected, unknown;
  if (auto text = ReadFileToString(levels_file)) levels = parseLevels(*text, &rejected);
  for (const auto& [name, level] : levels) {
    if (!IsDeclared(name)) unknown.push_back(name);
  }
  {
    Registry& reg = GetRegistry();
    std::lock_guard lock(reg.mu);
    reg.log_path = log_path;
    reg.levels = std::move(levels);
    for (Logger& logger : reg.loggers) ApplySettings(logger);
  }
  if (rejected.empty() && unknown.empty()) return;
  // A misspelt entry would otherwise leave the operator wondering why the
  // component stays quiet.
  static Logger& own = NewWithPath(std::string(kOwnComponent), "");
  for (const std::string& line : rejected) {
    LOG_WARNING(own, "{}: line \"{}\" ignored: not COMPONENT=LEVEL with a whole-number level",
                levels_file, line);
  }
  for (const std::string& name : unknown) {
    LOG_WARNING(own, "{}: unknown component \"{}\" ignored (known: {})", levels_file, name,
                DeclaredComponents());
  }
}

void UseTerminal(Level most_verbose) {
  Registry& reg = GetRegistry();
  std::lock_guard lock(reg.mu);
  reg.terminal_level = static_cast<int>(most_verbose);
  for (Logger& logger : reg.loggers) ApplySettings(logger);
}

}  // namespace dz::logger
