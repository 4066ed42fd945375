#include "lib/logger/logger.h"

#include <gtest/gtest.h>

#include "lib/logger/collect.h"
#include "lib/logger/components.h"
#include "lib/logger/error_report.h"
#include "lib/logger/journal.h"
#include "lib/logger/stderr_file.h"
#include "tests/support/temp_dir.h"

namespace dz::logger {
namespace {

using namespace std::chrono_literals;
using dz::testing::ReadText;
using dz::testing::TempDir;
using dz::testing::WriteText;

TEST(FormatLine, QuotesOnlyWhatNeedsIt) {
  const WallTime t{};  // the epoch; the zone is the machine's
  struct Case {
    std::string msg;
    std::string want;
  } cases[] = {
      {"ReloadDeviceStatus", " msg=ReloadDeviceStatus "},
      {"a-b.c_d/e@f^g+h9", " msg=a-b.c_d/e@f^g+h9 "},
      {"Service stopping ...", " msg=\"Service stopping ...\" "},
      {"it's", " msg=\"it's\" "},
      {"say \"hi\"\\now\n\t", " msg=\"say \\\"hi\\\"\\\\now\\n\\t\" "},
      {"", " level=info func="},  // an empty message is left out
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(t, Level::kInfo, c.msg, "run", "/src/lib/x/program.cpp", 42);
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" func=run file=\"program.cpp:42\"\n")) << line;
  }
  std::string line =
      FormatLine(t, Level::kWarning, "m", "dz::utils::SystemLock::Unlock", "a.cpp", 1);
  EXPECT_NE(line.find("level=warning msg=m func=Unlock "), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("time=\"")) << "the time holds colons and is always quoted";
}

TEST(ParseLevels, OnlyWellFormedEntries) {
  auto levels = ParseLevels("lib_websocket=5\nlib_db=6\r\nlib_ipc=x\nlib_a=1=2\n\nlib_utils=-1\n");
  EXPECT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels["lib_websocket"], 5);
  EXPECT_EQ(levels["lib_utils"], -1);
  EXPECT_FALSE(levels.contains("lib_db")) << "a CR-terminated entry is not a valid integer";
}

// Loggers live for the whole process, so each test below uses its own names.
TEST(Logger, WritesCrlfLinesAtConfiguredLevels) {
  TempDir dir;
  Logger& ws = NewWithPath("lib_websocket", "");
  Logger& db = NewWithPath("lib_db", "");
  WriteText(dir.path() / "component.debug", "lib_websocket=5\n");
  ResetLogPathAndLogLevel(dir.Sub("service.log"), dir.Sub("component.debug"));
  LOG_DEBUG(ws, "Connection Info '{}'", "x");
  LOG_DEBUG(db, "hidden");
  LOG_INFO(db, "shown");
  std::string text = ReadText(dir.path() / "service.log");
  EXPECT_NE(text.find("msg=\"Connection Info 'x'\""), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=shown"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 2);
  EXPECT_TRUE(text.ends_with("\r\n"));

  // A logger created after the reset follows it too.
  Logger& late = NewWithPath("lib_late", "");
  LOG_INFO(late, "late");
  EXPECT_NE(ReadText(dir.path() / "service.log").find("msg=late"), std::string::npos);
}

DZ_PACKAGE_LOGGER(DeclaredLog, "lib_declared")

// A misspelt component or a level that is not a number would otherwise
// leave the operator wondering why a component stays quiet.
TEST(Logger, LevelsFileEntriesThatDoNothingAreWarnedOnce) {
  TempDir dir;
  WriteText(dir.path() / "component.debug", "lib_declared=5\nlib_declard=5\nlib_declared=debug\n");
  ResetLogPathAndLogLevel(dir.Sub("service.log"), dir.Sub("component.debug"));
  EXPECT_EQ(DeclaredLog().level(), 5);
  const std::string text = ReadText(dir.path() / "service.log");
  const std::string unknown = "unknown component \\\"lib_declard\\\" ignored (known: ";
  ASSERT_NE(text.find(unknown), std::string::npos) << text;
  EXPECT_EQ(text.find(unknown, text.find(unknown) + 1), std::string::npos) << "once";
  EXPECT_NE(text.find("lib_declared", text.find(unknown)), std::string::npos) << text;
  EXPECT_NE(text.find("line \\\"lib_declared=debug\\\" ignored"), std::string::npos) << text;
  EXPECT_EQ(text.find("unknown component \\\"lib_declared\\\""), std::string::npos) << text;
  EXPECT_NE(text.find("level=warning"), std::string::npos) << text;
}

// The hook marks a report for entries of level error or worse that a
// logger writes, and for nothing its level hides.
TEST(ErrorReporter, TheHookMarksWrittenErrorsAndWorseOnly) {
  TempDir dir;
  Logger& all = NewWithPath("lib_hook_all", "");
  Logger& quiet = NewWithPath("lib_hook_quiet", "");
  WriteText(dir.path() / "component.debug", "lib_hook_all=6\nlib_hook_quiet=1\n");
  ResetLogPathAndLogLevel(dir.Sub("service.log"), dir.Sub("component.debug"));
  struct Case {
    Logger* logger;
    Level level;
    bool marks;
  };
  const Case cases[] = {
      {&all, Level::kPanic, true},    {&all, Level::kFatal, true},
      {&all, Level::kError, true},    {&all, Level::kWarning, false},
      {&all, Level::kInfo, false},    {&all, Level::kDebug, false},
      {&all, Level::kTrace, false},   {&quiet, Level::kFatal, true},
      {&quiet, Level::kError, false},  // hidden by the logger's level
  };
  for (const Case& c : cases) {
    ErrorReports().SetLastErrorSent(Clock::now());  // nothing pending
    DZ_LOG(*c.logger, c.level, "entry at {}", static_cast<int>(c.level));
    EXPECT_EQ(ErrorReports().ReportDueAt().has_value(), c.marks)
        << c.logger->component() << " level " << static_cast<int>(c.level);
  }
  ErrorReports().SetLastErrorSent(Clock::now());
}

TEST(ErrorReporter, WaitsTenSecondsThenOncePerDay) {
  Clock::time_point now = Clock::time_point{};  // the clock's own epoch is a time like any
  ErrorReporter r([&] { return now; });
  int pending = 0;
  r.OnPending([&] { ++pending; });
  EXPECT_FALSE(r.NeedReport());
  EXPECT_FALSE(r.ReportDueAt());
  r.NotifyErrorFired();
  EXPECT_EQ(r.ReportDueAt(), now + 10s);
  now += 5s;
  r.NotifyErrorFired();  // the second error does not move the first-error time
  EXPECT_FALSE(r.NeedReport());
  now += 4s;
  EXPECT_FALSE(r.NeedReport());
  now += 1s;
  EXPECT_TRUE(r.NeedReport());
  r.SetLastErrorSent(now);
  EXPECT_FALSE(r.NeedReport());
  EXPECT_FALSE(r.ReportDueAt());
  r.NotifyErrorFired();
  EXPECT_EQ(r.ReportDueAt(), now + 24h) << "a day after the last report, not ten seconds";
  now += 23h + 59min;
  EXPECT_FALSE(r.NeedReport());
  now += 1min;
  EXPECT_TRUE(r.NeedReport());
  EXPECT_EQ(pending, 2) << "once per error that became pending";
}

TEST(CollectLogs, TailsTrimmedAndDeviceLogMarked) {
  TempDir dir;
  std::string service;
  for (int i = 0; i < 60; ++i) service += "  line " + std::to_string(i) + "\r\n";
  service += "x >>> [deviceLog] {\"a\":1}\r\n";
  WriteText(dir.path() / "service.log", service);
  WriteText(dir.path() / "service.log_1", "rotated copies are not collected\n");

  auto logs = CollectLogs(dir.path().string());
  ASSERT_EQ(logs.size(), 1u);
  const auto& lines = logs["service.log"];
  ASSERT_EQ(lines.size(), 50u);  // ends with a line feed: the last element is empty
  EXPECT_EQ(lines[0], "line 12");
  EXPECT_EQ(lines[47], "line 59");
  EXPECT_EQ(lines[48], "[deviceLog] (content)");
  EXPECT_EQ(lines[49], "");

  WriteText(dir.path() / "login.log", "a\nb");
  WriteText(dir.path() / "install.log", "");
  logs = CollectLogs(dir.path().string());
  EXPECT_EQ(logs["login.log"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(logs["install.log"], (std::vector<std::string>{""}));
}

// The event log's guard: one text once a period, others not held back, and
// a full memory lets texts through rather than drop them.
TEST(RepeatFilter, ATextPassesOncePerPeriod) {
  RepeatFilter filter(60s, /*capacity=*/2);
  const auto t0 = RepeatFilter::Clock::time_point() + 1h;
  EXPECT_TRUE(filter.Pass("connect failed", t0));
  EXPECT_FALSE(filter.Pass("connect failed", t0 + 1s));
  EXPECT_FALSE(filter.Pass("connect failed", t0 + 59s));
  EXPECT_TRUE(filter.Pass("another failure", t0 + 59s));
  EXPECT_TRUE(filter.Pass("connect failed", t0 + 60s));
  EXPECT_FALSE(filter.Pass("connect failed", t0 + 61s));
  // Full, nothing old enough to forget: a third text still passes.
  EXPECT_TRUE(filter.Pass("a third", t0 + 62s));
  EXPECT_TRUE(filter.Pass("a third", t0 + 63s));
  // Once the old ones are due, they make room.
  EXPECT_TRUE(filter.Pass("a fourth", t0 + 200s));
  EXPECT_FALSE(filter.Pass("a fourth", t0 + 201s));
}

}  // namespace
}  // namespace dz::logger

namespace dz::logger {
namespace {

TEST(StdErrFile, BannerThenStandardErrorLandsInTheFile) {
  dz::testing::TempDir dir;
  std::string path = dir.Sub("stderr.txt");
  dz::testing::WriteText(path, "earlier run\r\n");
  ASSERT_TRUE(InitStdErrFile(path));
  std::fputs("from the C library\n", stderr);
  std::fflush(stderr);
  WriteStderrFile("Failed to open log at 'x'");
  std::string text = dz::testing::ReadText(path);
  EXPECT_TRUE(text.starts_with("earlier run\r\n\n\nInit at ")) << "appends, never truncates";
  EXPECT_NE(text.find(" m=+"), std::string::npos);
  // Right after the banner; the runtime ends the line as the system does.
  EXPECT_NE(text.find("\n\r\nfrom the C library"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Failed to open log at 'x'\r\n"));
}

TEST(StdErrFile, InitTimeLooksLikeTheRuntimeClock) {
  WallTime t = WallTime{} + std::chrono::seconds(86400) + std::chrono::milliseconds(500);
  std::string text = FormatInitTime(t, std::chrono::milliseconds(1500));
  EXPECT_NE(text.find(":00.5 "), std::string::npos) << text;  // trailing zeros dropped
  EXPECT_TRUE(text.ends_with(" m=+1.500000000")) << text;
}

}  // namespace
}  // namespace dz::logger

namespace dz::logger {
namespace {

TEST(Logger, OwnPathStaysWhileOthersFollowTheLatestReset) {
  dz::testing::TempDir a, b;
  Logger& follower = NewWithPath("lib_follower", "");
  Logger& pinned = NewWithPath("lib_pinned", a.Sub("pinned.log"));
  ResetLogPathAndLogLevel(a.Sub("service.log"), a.Sub("component.debug"));
  ResetLogPathAndLogLevel(b.Sub("service.log"), b.Sub("component.debug"));
  LOG_INFO(follower, "follows");
  LOG_INFO(pinned, "pinned");
  EXPECT_NE(dz::testing::ReadText(b.path() / "service.log").find("msg=follows"), std::string::npos);
  EXPECT_NE(dz::testing::ReadText(a.path() / "pinned.log").find("msg=pinned"), std::string::npos);
  EXPECT_EQ(dz::testing::ReadText(a.path() / "service.log"), "<missing>");
}

}  // namespace
}  // namespace dz::logger
