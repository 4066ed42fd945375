// Its own binary: the journal stream is decided once per process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "lib/logger/journal.h"
#include "lib/logger/logger.h"
#include "lib/logger/stderr_file.h"
#include "tests/support/temp_dir.h"

namespace dz::logger {
namespace {

using dz::testing::ReadText;
using dz::testing::TempDir;

TEST(JournalPrefix, SyslogPriorityPerLevel) {
  const std::pair<Level, std::string_view> cases[] = {
      {Level::kPanic, "<2>"},   {Level::kFatal, "<2>"}, {Level::kError, "<3>"},
      {Level::kWarning, "<4>"}, {Level::kInfo, "<6>"},  {Level::kDebug, "<7>"},
      {Level::kTrace, "<7>"}};
  for (const auto& [level, prefix] : cases) EXPECT_EQ(JournalPrefix(level), prefix);
}

// Under systemd each line also reaches the journal stream (the standard error
// the process started with) with its priority, even after standard error was
// redirected to stderr.txt, and service.log stays as it was.
TEST(Journal, UnderSystemdLinesReachTheStartingStandardError) {
  TempDir dir;
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const std::string journal = dir.Sub("journal");
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);
  ::close(fd);
  ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);

  ASSERT_TRUE(InitStdErrFile(dir.Sub("stderr.txt")));
  Logger& log = NewWithPath("lib_journal_test", "");
  ResetLogPathAndLogLevel(dir.Sub("service.log"), dir.Sub("component.debug"));
  LOG_ERROR(log, "disk on fire");
  LOG_INFO(log, "all quiet");
  LOG_DEBUG(log, "below the level");

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::unsetenv("INVOCATION_ID");

  const std::string stream = ReadText(journal);
  EXPECT_NE(stream.find("<3>time="), std::string::npos) << stream;
  EXPECT_NE(stream.find("level=error msg=\"disk on fire\""), std::string::npos) << stream;
  EXPECT_NE(stream.find("<6>time="), std::string::npos) << stream;
  EXPECT_EQ(stream.find("below the level"), std::string::npos) << stream;
  const std::string file = ReadText(dir.path() / "service.log");
  EXPECT_TRUE(file.starts_with("time=")) << file;
  EXPECT_NE(file.find("level=error msg=\"disk on fire\""), std::string::npos) << file;
  EXPECT_EQ(file.find("<3>"), std::string::npos) << "the log file keeps its format";
  EXPECT_EQ(ReadText(dir.path() / "stderr.txt").find("disk on fire"), std::string::npos);
}

}  // namespace
}  // namespace dz::logger
