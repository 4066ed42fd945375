#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/logger/journal.h"

namespace dz::logger {
namespace {

std::once_flag g_once;
int g_journal_fd = -1;  // kept for the whole process once taken

bool UnderSystemd() {
  return std::getenv("JOURNAL_STREAM") != nullptr || std::getenv("INVOCATION_ID") != nullptr;
}

}  // namespace

void KeepJournalStream() {
  std::call_once(g_once, [] {
    if (UnderSystemd()) g_journal_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  });
}

void WriteJournal(Level level, std::string_view line) {
  KeepJournalStream();
  if (g_journal_fd < 0) return;
  // One write per line keeps concurrent lines whole in the stream.
  std::string text(JournalPrefix(level));
  text.append(line);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(g_journal_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the journal went away; the log file still has the line
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace dz::logger
