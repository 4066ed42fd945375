/*
 * Checks what the reporting code queues and when. A Reporter reads facts from a fake machine root,
 * compares the status with the last one sent and queues envelopes on an Outbox; SyncThread starts
 * synchronisations and log reports as they fall due. A hook after each period ends a reporter's
 * run, while the sync thread mostly runs on a clock that the test moves with At. Background
 * threads use the test's own objects through pointers and references, so each is cancelled and
 * joined before those objects go away.
 */
#include "lib/service/reporter.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_root.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::FakeRoot;
using dz::testing::LogCapture;
using dz::testing::TempDir;
using dz::testing::WriteText;

// Envelopes queued on the session, in order.
class Outbox {
 public:
  // The returned function keeps a pointer to this outbox, which must outlive whatever sends
  // through it. It locks because a sender may run on another thread while the test reads, and it
  // reports success for each envelope.
  BufferFn Sender() {
    return [this](std::string_view channel, const OrderedJson& payload) {
      std::lock_guard lock(mu_);
      sent_.emplace_back(std::string(channel), payload);
      // The mutex is not recursive, so a hook that called On or the sender again would deadlock.
      if (on_send) on_send(channel);
      return Ok();
    };
  }
  // Called under the outbox's lock after each envelope is recorded.
  std::function<void(std::string_view channel)> on_send;
  // Gives copies, in the order sent, so the caller can look at them without the lock while more
  // arrive.
  std::vector<OrderedJson> On(std::string_view channel) {
    std::lock_guard lock(mu_);
    std::vector<OrderedJson> out;
    for (const auto& [c, p] : sent_)
      if (c == channel) out.push_back(p);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, OrderedJson>> sent_;
};

// Uptime holds the boot time, the btime value of proc/stat, and not a length of time; a running
// machine therefore keeps the same value between reports.
protocol::SystemStatus Status(int64_t usage) {
  return {.Uptime = 1797300699,
          .StorageTotal = 100000,
          .StorageUsage = usage,
          .DiskEncrypted = false,
          .PrimaryIp = "192.0.2.2"};
}

TEST(NeedUpdateDeviceStatusTest, Cases) {
  struct Case {
    const char* name;
    protocol::SystemStatus next;
    bool want;
  };
  // Changes one thing in a fresh copy of the base status, so each case shows the effect of a
  // single field.
  auto with = [](auto change) {
    auto s = Status(1000);
    change(s);
    return s;
  };
  // Usage is judged by ratio and the other fields by equality. Against the old usage plus one,
  // 1009 / 1001 is about 1.008 and is let pass, while 1012 / 1001 (about 1.011) and 989 / 1001
  // (about 0.988) count as changes.
  const Case cases[] = {
      {"same", Status(1000), false},
      {"usage 1000 to 1009", Status(1009), false},
      {"usage 1000 to 1012", Status(1012), true},
      {"usage 1000 to 989", Status(989), true},
      {"boot time a second off", with([](auto& s) { s.Uptime += 1; }), true},
      {"volume size", with([](auto& s) { s.StorageTotal += 1; }), true},
      {"encryption", with([](auto& s) { s.DiskEncrypted = true; }), true},
      {"address", with([](auto& s) { s.PrimaryIp = "192.0.2.3"; }), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(needUpdateDeviceStatus(Status(1000), c.next), c.want) << c.name;

  LogCapture log;
  needUpdateDeviceStatus(Status(1000), Status(1012));
  // The rate pins the divisor: 1012 / 1001 gives 1.010989..., whereas 1012 / 1000 would give
  // 1.012.
  EXPECT_TRUE(log.Has("msg=\"storageUsage chagned from 1000 to 1012, rate: 1.010989010989011\""))
      << log.Text();
}

TEST(PeriodSecondsTest, MissingMalformedOrTooShortGivesTheDefault) {
  TempDir dir;
  // A key is simply a file name in the scratch folder, so the test can write raw text that the
  // store then reads.
  utils::ConfigStore config(
      [&](std::string_view name) { return Result<std::string>(dir.Sub(name)); });
  EXPECT_EQ(PeriodSeconds(config, "missing", 3600), 3600);
  // Five is the smallest period accepted. The text must be a number and nothing else: "60" counts,
  // but "60" with a line end falls back to the default.
  const std::pair<const char*, int64_t> cases[] = {{"4", 3600},     {"5", 5},       {"60", 60},
                                                   {"sixty", 3600}, {"60\n", 3600}, {"-10", 3600}};
  int i = 0;
  for (const auto& [text, want] : cases) {
    // A new key for each case (k0, k1 and so on), so no case can see the text of the one before.
    const std::string key = "k" + std::to_string(i++);
    WriteText(dir.Sub(key), text);
    EXPECT_EQ(PeriodSeconds(config, key, 3600), want) << text;
  }
}

// A small machine under a scratch root; the primary address and the
// volume are this machine's own.
class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.VirtualMachine("3d1219c7c4c5404aaa1f6d2a48adfda4", "1656634596011188");
    machine_.File("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n");
    machine_.File("sys/devices/system/cpu/online", "0\n");
    machine_.File("sys/devices/system/cpu/cpu0/topology/core_cpus_list", "0\n");
    machine_.File("proc/meminfo", "MemTotal:       2048 kB\n");
    machine_.File("etc/os-release",
                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
    SetBootTime(1797300699);
  }
  // Rewrites the whole file; a new boot time is the tests' way of making the next status differ
  // from the last.
  void SetBootTime(int64_t t) { machine_.File("proc/stat", fmt::format("cpu 1\nbtime {}\n", t)); }
  // Each call stands for a new connection: the reporter is new, but last_, flags_ and the stores
  // are the fixture's and carry over.
  Reporter MakeReporter() {
    return Reporter(facts_, last_, flags_, status_, config_, outbox_.Sender());
  }

  FakeRoot machine_;
  system::Manager facts_{machine_.root()};
  TempDir folder_;
  // Must stay above config_ and status_, which are initialised from it, and below folder_, which
  // it uses.
  utils::PathResolver resolve_ = [this](std::string_view name) {
    return Result<std::string>(folder_.Sub(name));
  };
  utils::ConfigStore config_{resolve_};
  utils::DeviceStatusStore status_{resolve_};
  utils::FlagWatcher flags_;
  // The last status sent lives outside the reporter, which is how a second reporter knows that
  // there is nothing new.
  SentStatus last_;
  Outbox outbox_;
};

TEST_F(ReporterTest, SystemInformationCarriesTheFactsAndTheAgentsConstants) {
  ASSERT_TRUE(MakeReporter().reportSystemInfo());
  auto info = outbox_.On("systemInfo");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["platform"], "Linux");
  EXPECT_EQ(info[0]["arch"], "amd64");
  EXPECT_EQ(info[0]["agentVersion"], "1.0.0-00220");
  EXPECT_EQ(info[0]["agentApiVersion"], "0.3.39");
  EXPECT_EQ(info[0]["cpuBrand"], "Test CPU");
  // The file gives 2048 kB and the record carries bytes: 2048 * 1024 = 2097152.
  EXPECT_EQ(info[0]["memory"], 2048 * 1024);
  EXPECT_EQ(info[0]["os"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info[0]["osVersion"], "12");
  EXPECT_FALSE(info[0]["hostname"].get<std::string>().empty());
}

// Without meminfo the information fails, and without stat the status does. No partial record goes
// out in either case.
TEST_F(ReporterTest, AFactThatCannotBeHadSendsNothing) {
  std::filesystem::remove(machine_.path() / "proc/meminfo");
  std::filesystem::remove(machine_.path() / "proc/stat");
  LogCapture log;
  EXPECT_FALSE(MakeReporter().reportSystemInfo());
  EXPECT_FALSE(MakeReporter().reportSystemStatus());
  EXPECT_TRUE(outbox_.On("systemInfo").empty());
  EXPECT_TRUE(outbox_.On("systemStatus").empty());
  // The pattern stops before the closing quote, because the log line goes on with the cause.
  EXPECT_TRUE(log.Has("msg=\"Failed to get Memory info"));
  EXPECT_TRUE(log.Has("msg=\"Failed to get Uptime"));
}

TEST_F(ReporterTest, TheStatusGoesOutOnlyWhenItChangedAcrossConnections) {
  auto first = MakeReporter().reportSystemStatus();
  // Two answers in one: the result says whether the report worked, and the bool inside whether
  // anything was queued. The first must hold before the second may be read.
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first) << "queued";
  auto again = MakeReporter().reportSystemStatus();  // a later connection: nothing new
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing queued";
  auto sent = outbox_.On("systemStatus");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["uptime"], 1797300699);
  SetBootTime(1797300700);
  ASSERT_TRUE(MakeReporter().reportSystemStatus());
  EXPECT_EQ(outbox_.On("systemStatus").size(), 2u);
}

// Runs a reporter until `periods` periods have passed (report_status_period 5).
// Every status sent moves the boot time, so the next test finds a change.
void RunForPeriods(Reporter reporter, int periods) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int count = 0;
  // The hook refers to count, a local of this function. That works because Run returns only after
  // the cancel, and the reporter, taken by value, goes no further than this call.
  reporter.after_period = [&, cancel = cancel] {
    if (++count == periods) cancel();
  };
  reporter.Run(ctx);
}

class PeriodicReporterTest : public ReporterTest {
 protected:
  void SetUp() override {
    ReporterTest::SetUp();
    // The shortest period that PeriodSeconds accepts, to keep the runs short.
    WriteText(folder_.Sub("report_status_period"), "5");
    flags_.Set(true, {utils::kFlagDeviceStatusSet});
    // Runs under the outbox's lock, so it touches only the machine's files. After the first status
    // the boot time becomes 1797300700, and the next look finds a change.
    outbox_.on_send = [this](std::string_view channel) {
      if (channel == "systemStatus") SetBootTime(++boot_);
    };
  }
  int64_t boot_ = 1797300699;
};

TEST_F(PeriodicReporterTest, RestrictedSendsOneInformationAndOneStatusAndNothingPeriodic) {
  ASSERT_TRUE(status_.SetDeviceStatus("restricted"));
  LogCapture log;
  RunForPeriods(MakeReporter(), 1);
  EXPECT_TRUE(log.Has("msg=\"Report system status start, period: 5s\""));
  EXPECT_EQ(outbox_.On("systemInfo").size(), 1u);
  // The boot time has moved since the first status, so a periodic report would have had something
  // to send; a count of one means that none was made.
  EXPECT_EQ(outbox_.On("systemStatus").size(), 1u);
}

TEST_F(PeriodicReporterTest, ApprovedReportsAChangedStatusEveryPeriod) {
  ASSERT_TRUE(status_.SetDeviceStatus("approved"));
  RunForPeriods(MakeReporter(), 1);
  EXPECT_EQ(outbox_.On("systemInfo").size(), 1u);
  // One status at the start and one for the period; the information is not repeated.
  EXPECT_EQ(outbox_.On("systemStatus").size(), 2u);
}

TEST(RunReporterTest, LogsItsStopAndMarksItsGroupDone) {
  WaitGroup group;
  group.Add(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the start, so the reporter has only its ending left to do.
  cancel();
  Outbox outbox;
  LogCapture log;
  RunReporter(ctx, group, outbox.Sender());
  EXPECT_TRUE(group.WaitFor(1s));
  EXPECT_TRUE(log.Has("msg=\"Report system status stop\""));
}

// The sync thread on a monotonic clock the test moves, looking at the state
// every millisecond; each look is counted. The thread takes no other time:
// the wall clock, whatever it is set to, has no say in when work falls due.
class SyncThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { flags_.Set(true, {utils::kFlagDeviceStatusSet}); }
  // Also runs after a failed assertion. A thread still joinable at destruction would end the whole
  // test process.
  void TearDown() override { Stop(); }

  void Start() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The context is copied into the thread because the local one ends with Start; everything else
    // is reached through the fixture, which Stop lets outlive the thread.
    thread_ = std::thread([this, ctx = ctx] {
      SyncThread(SyncThreadDeps{.sync_user = [this] { ++syncs_; },
                                .flags = &flags_,
                                .status = &status_,
                                .config = &config_,
                                .reports = &reports_,
                                .log_folder = log_.path().string(),
                                .send = outbox_.Sender(),
                                .now = [this] { return Now(); },
                                .max_sleep = 1ms,
                                .after_check = [this] { ++checks_; }})
          .Run(ctx);
    });
    // The thread notes its start time before its first look.
    ASSERT_TRUE(Eventually([&] { return checks_ >= 1; }));
  }
  // May be called twice, by the test and again by TearDown: the second time there is nothing to
  // join. cancel_ is empty if Start never ran.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  Clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Moves the clock to start + `offset` and lets at least two looks see it.
  void At(Duration offset) {
    {
      // The lock is given up before the wait below; if it were held, the thread would block in Now
      // and checks_ would stand still.
      std::lock_guard lock(mu_);
      now_ = kStart + std::chrono::duration_cast<Clock::duration>(offset);
    }
    // One look is not enough: it may have read the clock just before the change and be counted
    // just after it.
    const int target = checks_ + 2;
    ASSERT_TRUE(Eventually([&] { return checks_ >= target; }));
  }

  // Must stay above now_, which starts from it.
  const Clock::time_point kStart = Clock::time_point(std::chrono::hours(5));
  std::mutex mu_;
  Clock::time_point now_ = kStart;
  TempDir folder_;
  TempDir log_;
  utils::PathResolver resolve_ = [this](std::string_view name) {
    return Result<std::string>(folder_.Sub(name));
  };
  utils::ConfigStore config_{resolve_};
  utils::DeviceStatusStore status_{resolve_};
  utils::FlagWatcher flags_;
  // Takes its time from the same clock as the thread, so moving now_ also moves the age of an
  // error.
  logger::ErrorReporter reports_{[this] { return Now(); }};
  Outbox outbox_;
  std::atomic<int> syncs_{0};
  std::atomic<int> checks_{0};
  std::thread thread_;
  CancelFunc cancel_;
};

TEST_F(SyncThreadTest, TheFirstSynchronisationComesOnePeriodAfterStart) {
  WriteText(folder_.Sub("2way_sync_period"), "60");
  ASSERT_TRUE(status_.SetDeviceStatus("approved"));
  LogCapture log;
  Start();
  At(59s);
  EXPECT_EQ(syncs_, 0);
  At(60s);
  EXPECT_EQ(syncs_, 1);
  At(119s);
  EXPECT_EQ(syncs_, 1);
  At(120s);
  EXPECT_EQ(syncs_, 2);
  // Joining first makes sure that the thread has written its last log line.
  Stop();
  EXPECT_TRUE(log.Has("msg=\"[syncThread] start\""));
  EXPECT_TRUE(log.Has("msg=\"Sync period: 60s\""));
  EXPECT_TRUE(log.Has("msg=\"[syncThread] stopped\""));
}

TEST_F(SyncThreadTest, NothingWhileTheStatusIsUnsetOrNotApproved) {
  ASSERT_TRUE(status_.SetDeviceStatus("approved"));
  // The file says approved, but the flag is off, and that alone must hold the synchronisation
  // back.
  flags_.Set(false, {utils::kFlagDeviceStatusSet});
  LogCapture log;
  Start();
  At(43200s * 2);  // the default period, twice
  EXPECT_EQ(syncs_, 0);
  // Set before the flag goes on, so that no look can find the flag together with the old
  // "approved".
  ASSERT_TRUE(status_.SetDeviceStatus("staged"));
  flags_.Set(true, {utils::kFlagDeviceStatusSet});
  At(43200s * 3);
  EXPECT_EQ(syncs_, 0);
  ASSERT_TRUE(status_.SetDeviceStatus("approved"));
  At(43200s * 3);  // overdue since the start: runs at the next look
  EXPECT_EQ(syncs_, 1);
  // Three periods had passed but only one synchronisation ran, and the next is counted from that
  // run, so a second before the fourth period the count is still one.
  At(43200s * 4 - 1s);
  EXPECT_EQ(syncs_, 1);
  EXPECT_TRUE(log.Has("msg=\"Sync period: 43200s\""));
}

TEST_F(SyncThreadTest, TheLogReportGoesOutWhileConnectedAfterTenSecondsOncePerDay) {
  WriteText(log_.path() / "service.log", "line 1\r\nline 2\r\n");
  WriteText(log_.path() / "stderr.txt", "\r\nInit at now\r\n");
  std::filesystem::create_directories(log_.path() / "login.log");  // not readable as a file
  Start();
  // The ten seconds count from this error: 9s is too early even when connected, and 20s is late
  // enough but finds no connection.
  reports_.NotifyErrorFired();  // at the start
  At(9s);
  flags_.Set(true, {utils::kFlagConnected});
  At(9s);
  EXPECT_TRUE(outbox_.On("deviceLog").empty());
  flags_.Set(false, {utils::kFlagConnected});
  At(20s);
  EXPECT_TRUE(outbox_.On("deviceLog").empty()) << "only while connected";

  LogCapture log;
  flags_.Set(true, {utils::kFlagConnected});
  At(21s);
  auto logs = outbox_.On("deviceLog");
  // Three names lie in the log folder, but the one that is a folder yields no envelope.
  ASSERT_EQ(logs.size(), 2u);
  // Finding the line at the same place from both ends means that it is not repeated.
  EXPECT_EQ(log.Text().find("really send log report once"),
            log.Text().rfind("really send log report once"));
  std::map<std::string, OrderedJson> by_file;
  for (const auto& m : logs) by_file[m["file"]] = m["logs"];
  // The text ends with a line break, so splitting it leaves an empty last entry.
  EXPECT_EQ(by_file["service.log"], OrderedJson({"line 1", "line 2", ""}));
  EXPECT_TRUE(by_file.count("stderr.txt"));

  // A new error so soon after the report at 21s has to wait for the day to pass; then both files
  // go out again, making four envelopes.
  reports_.NotifyErrorFired();
  At(21s + 23h);
  EXPECT_EQ(outbox_.On("deviceLog").size(), 2u) << "once per day";
  At(21s + 24h);
  EXPECT_EQ(outbox_.On("deviceLog").size(), 4u);
}

// Without a tick: on the real clock with an hour between looks, the thread
// still wakes when the synchronisation falls due, and a new error while
// connected wakes it to work out when the log report falls due.
TEST(SyncThreadWakeupTest, WakesForDueTimesAndRings) {
  TempDir folder;
  TempDir log_folder;
  WriteText(log_folder.path() / "service.log", "line 1\r\n");
  utils::PathResolver resolve = [&](std::string_view name) {
    return Result<std::string>(folder.Sub(name));
  };
  utils::ConfigStore config{resolve};
  utils::DeviceStatusStore status{resolve};
  ASSERT_TRUE(config.SetConfig("2way_sync_period", "5"));
  ASSERT_TRUE(status.SetDeviceStatus("approved"));
  utils::FlagWatcher flags;
  logger::ErrorReporter reports;
  // Shared by the two callbacks and the thread, so it lives for as long as any of them may ring it
  // or wait on it.
  auto wakeup = std::make_shared<Wakeup>();
  flags.OnSet([wakeup] { wakeup->Ring(); });
  reports.OnPending([wakeup] { wakeup->Ring(); });
  flags.Set(true, {utils::kFlagDeviceStatusSet});
  Outbox outbox;
  std::atomic<int> syncs{0};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread thread([&, ctx = ctx] {
    // With an hour as the longest sleep and 60s as the longest wait below, a thread that merely
    // looked at intervals would fail the test.
    SyncThread(SyncThreadDeps{.sync_user = [&] { ++syncs; },
                              .flags = &flags,
                              .status = &status,
                              .config = &config,
                              .reports = &reports,
                              .log_folder = log_folder.path().string(),
                              .send = outbox.Sender(),
                              .wakeup = wakeup,
                              .max_sleep = 1h})
        .Run(ctx);
  });
  // From here on the checks are EXPECT and not ASSERT: an early return would skip the cancel and
  // the join and destroy a running thread.
  EXPECT_TRUE(Eventually([&] { return syncs >= 1; }, 60s)) << "the period's end wakes it";

  flags.Set(true, {utils::kFlagConnected});
  reports.NotifyErrorFired();
  EXPECT_TRUE(Eventually([&] { return !outbox.On("deviceLog").empty(); }, 60s))
      << "the pending error's due time wakes it";
  cancel();
  thread.join();
}

}  // namespace
}  // namespace dz::service
