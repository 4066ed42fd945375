#include "lib/logger/stderr_file.h"

#include <cstdio>
#include <mutex>

#include "lib/base/file.h"
#include "lib/logger/journal.h"

namespace dz::logger {

// Platform part: makes `file` the process's standard-error stream.
Status RedirectStandardError(const File& file);

namespace {
std::mutex g_mu;
File* g_stderr_file = nullptr;  // lives for the whole process once opened
}  // namespace

std::string FormatInitTime(WallTime t, Duration monotonic) {
  LocalTime lt = ToLocalTime(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day,
                                lt.hour, lt.minute, lt.second);
  if (lt.nanos != 0) {
    std::string frac = fmt::format("{:09}", lt.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  long off = lt.offset_seconds < 0 ? -lt.offset_seconds : lt.offset_seconds;
  out += fmt::format(" {}{:02}{:02} {}", lt.offset_seconds < 0 ? '-' : '+', off / 3600,
                     (off % 3600) / 60, lt.zone);
  auto ns = monotonic.count();
  out += fmt::format(" m=+{}.{:09}", ns / 1000000000, ns % 1000000000);
  return out;
}

void WriteStderrFile(std::string_view text) {
  std::lock_guard lock(g_mu);
  std::string line = std::string(text) + "\r\n";
  if (g_stderr_file) {
    (void)g_stderr_file->Write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

Status InitStdErrFile(const std::string& path) {
  KeepJournalStream();  // before standard error stops being the journal's
  static const auto process_start = Clock::now();
  // The file holds what the process and its libraries say about the users
  // and their activity: the service's alone, also when an earlier version
  // left it wider.
  auto file = File::Open(path, kOpenWrite | kOpenCreate | kOpenAppend, 0600);
  if (!file) return Fail(file.error());
  if (Status st = file->SetMode(0600); !st) return st;
  {
    std::lock_guard lock(g_mu);
    delete g_stderr_file;
    g_stderr_file = new File(std::move(*file));
  }
  WriteStderrFile("\n\nInit at " + FormatInitTime(WallClock::now(), Clock::now() - process_start) +
                  "\n");
  std::lock_guard lock(g_mu);
  return RedirectStandardError(*g_stderr_file);
}

}  // namespace dz::logger
