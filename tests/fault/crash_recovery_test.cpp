// SIGKILL of the real agent in the middle of its work: a large user
// synchronisation and an activity upload. After the crash every database is
// sound, the agent starts as usual and every activity record that was
// cached is uploaded at least once.

#include <signal.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/fault/fault_device.h"

namespace dz::fault {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;

// The sanitizer builds run the agent several times slower; the synchronisation
// stays large enough to be killed half way, with the same checks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDirectoryUsers = 2'000;
#else
constexpr int kDirectoryUsers = 10'000;
#endif
// Users per "user" message: the directory's answers stay below the 1 MiB
// that its admin interface takes.
constexpr int kUsersPerAnswer = 1'000;
// The first users of the directory also have local accounts, disabled, so
// that the synchronisation changes them and records activities.
constexpr int kLocalAccounts = 40;

std::string UserName(int i) { return fmt::format("u{:05}", i); }

// A deterministic hex text of `chars` digits for user `i` (the agent stores
// salts and verifiers as they come; they need not open anything here).
std::string HexFor(int i, size_t chars) {
  std::string out;
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
  while (out.size() < chars) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    out += fmt::format("{:016x}", x);
  }
  out.resize(chars);
  return out;
}

// The error and warning entries of a service log: what explains a failure
// without the thousands of lines a large synchronisation logs.
std::string ErrorsAndWarnings(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" level=error ") != std::string::npos ||
        line.find(" level=warning ") != std::string::npos) {
      out += line + "\n";
    }
  }
  return out;
}

// How many of the directory answers this test pushed (their users have the
// display names "Directory User <i>") the agent applied to the end before the
// kill and kept, read from its log in order. The handle loop logs each message
// ("<<< [user] ..."), then its end ("Handle message 'user' done"), one message
// at a time. An answer that could not take the synchronisation lock is
// dropped, and so is not counted. A synchronisation of the agent's own (a
// session that dropped and came back, which a loaded machine brings about:
// "Sync locally = false") drops the stored users that have no local account
// and then asks the directory about the rest
// (">>> [user] ..."). The answers applied before it are not the agent's to
// keep, nor are those that end while it is still dropping rows: the count
// starts again when one begins and takes only answers that end after it.
int AnswersKept(const std::string& log) {
  int kept = 0;
  bool ours = false;
  bool dropping = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("msg=\"<<< [user] ") != std::string::npos) {
      ours = line.find("Directory User ") != std::string::npos;
    } else if (line.find("msg=\"lock user.SyncCritical") != std::string::npos) {
      ours = false;
    } else if (line.find("msg=\"Handle message 'user' done\"") != std::string::npos) {
      if (ours && !dropping) ++kept;
      ours = false;
    } else if (line.find("msg=\"Sync locally = false\"") != std::string::npos) {
      kept = 0;
      dropping = true;
    } else if (line.find("msg=\">>> [user] ") != std::string::npos) {
      dropping = false;
    }
  }
  return kept;
}

Json UserInfoOf(int i) {
  return {{"id", fmt::format("id-{}", UserName(i))},
          {"username", UserName(i)},
          {"displayName", fmt::format("Directory User {}", i)},
          {"hashType", "argon2id"},
          {"hashMeta", "m=64,t=1,p=1"},
          {"srpVerifier", HexFor(i, 512)},
          {"srpSalt", HexFor(i + 1'000'000, 32)},
          {"userStatus", "Active"},
          {"uid", 0},
          {"gid", 0},
          {"totpKey", ""},
          {"privilege", "general"},
          {"version", 1},
          {"license", true}};
}

class CrashRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.Enrol());
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    std::string shadow = "root:!:19000:0:99999:7:::\n";
    std::string group = "root:x:0:\nsudo:x:27:\nusers:x:100:\n";
    for (int i = 0; i < kLocalAccounts; ++i) {
      passwd += fmt::format("{0}:x:{1}:{1}:{0}:/home/{0}:/bin/bash\n", UserName(i), 1000 + i);
      shadow += fmt::format("{}:!:19000:0:99999:7::1:\n", UserName(i));
      group += fmt::format("{}:x:{}:\n", UserName(i), 1000 + i);
    }
    device_.machine.File("etc/passwd", passwd);
    device_.machine.File("etc/shadow", shadow);
    device_.machine.File("etc/group", group);
    device_.machine.File("etc/login.defs", "UID_MIN\t\t 1000\nUID_MAX\t\t60000\n");
  }

  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "agent output:\n"
                    << dz::testing::ReadText(device_.folder.root() / "agent.out")
                    << "\nagent log, errors and warnings:\n"
                    << ErrorsAndWarnings(device_.LogWithRotatedCopies()) << "\nemulator output:\n"
                    << device_.directory.output();
    }
  }

  void Start() {
    int ready = device_.LogCount("Verifier db ready");
    agent_ = device_.StartAgent("approved");
    ASSERT_TRUE(device_.directory.WaitConnected(device_.uuid)) << device_.Log();
    ASSERT_TRUE(Eventually([&] { return device_.LogCount("Verifier db ready") > ready; }, 120s))
        << device_.Log();
  }

  void Kill() {
    agent_->Signal(SIGKILL);
    ASSERT_EQ(agent_->Wait(30s), 128 + SIGKILL);
    agent_.reset();
  }

  // Every database of the data folder passes PRAGMA integrity_check, the
  // verifier database opened with its own key.
  void ExpectSoundDatabases() {
    std::string key = device_.VerifierKeyHex();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(device_.IntegrityCheck("data/verifier.db", key), "ok");
    EXPECT_EQ(device_.IntegrityCheck("random.db"), "ok");
    EXPECT_EQ(device_.IntegrityCheck("activity.db"), "ok");
  }

  // After a restart, everything in `expected` reaches the directory; the
  // uploader sends 100 records a minute once the session is connected.
  void ExpectUploaded(const std::vector<std::string>& expected) {
    // The uploader waits for the connected session, and the session counts as
    // connected only after its first user synchronisation, which first drops
    // the stored users that have no local account: after a large directory
    // answer, thousands of rows (one transaction per store; a commit per row
    // took minutes on a loaded machine). The bounds here stay inside the
    // suite's time-out, so that a failure still shows the agent's log.
    auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return device_.AgentReportsConnected(); }, 150s,
                           1s))  // each ask runs the ctl tool
        << device_.Log();
    RecordProperty("restart_to_connected_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - restarted)
                                        .count()));
    std::set<std::string> missing;
    bool all = Eventually(
        [&] {
          missing = Missing(expected, device_.ReceivedSentences());
          return missing.empty();
        },
        std::chrono::seconds(60 * (2 + static_cast<int>(expected.size()) / 100)));
    EXPECT_TRUE(all) << missing.size() << " cached records never reached the directory, e.g. '"
                     << (missing.empty() ? "" : *missing.begin()) << "'";
  }

  FaultDevice device_;
  std::unique_ptr<dz::testing::Subprocess> agent_;
};

TEST_F(CrashRecoveryTest, KilledDuringALargeUserSynchronisation) {
  Start();
  // The first synchronisation asks about the local accounts; the directory
  // does not know them yet.
  ASSERT_TRUE(device_.WaitLog("Handle message 'user' done")) << device_.Log();

  // The directory pushes its users as answers of 1,000 each.
  int done_before = device_.LogCount("Handle message 'user' done");
  int syncs_before = device_.LogCount("Sync locally = false");
  for (int first = 0; first < kDirectoryUsers; first += kUsersPerAnswer) {
    Json users = Json::array();
    for (int i = first; i < std::min(first + kUsersPerAnswer, kDirectoryUsers); ++i)
      users.push_back(UserInfoOf(i));
    ASSERT_TRUE(device_.Notify({{"channel", "user"},
                                {"data",
                                 {{"notFound", Json::array()},
                                  {"forbidden", Json::array()},
                                  {"users", users},
                                  {"idType", "ID"}}}}));
  }
  // Killed half way through the second answer: as long after the first one
  // ended as the first one took.
  auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] { return device_.LogCount("Handle message 'user' done") >= done_before + 1; }, 120s))
      << device_.Log();
  auto first_answer = std::chrono::steady_clock::now() - sent;
  RecordProperty("first_answer_ms",
                 static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(first_answer).count()));
  std::this_thread::sleep_for(first_answer / 2);
  Kill();
  int applied = AnswersKept(device_.LogWithRotatedCopies());
  int syncs = device_.LogCount("Sync locally = false") - syncs_before;
  RecordProperty("answers_applied_before_kill", applied);
  RecordProperty("agent_synchronisations_meanwhile", syncs);
  // The first answer was seen to end before the kill.
  if (syncs == 0) {
    EXPECT_GE(applied, 1);
  }
  RecordProperty("directory_users", kDirectoryUsers);

  ExpectSoundDatabases();
  // Every answer applied before the kill is kept whole.
  std::string rows_text = device_.Sqlcipher("data/verifier.db", device_.VerifierKeyHex(),
                                            "SELECT count(*) FROM user_table;");
  int rows = std::atoi(rows_text.c_str());
  RecordProperty("verifier_rows_after_kill", rows);
  EXPECT_GE(rows, applied * kUsersPerAnswer);

  std::vector<std::string> cached = device_.CachedSentences();
  std::vector<std::string> received = device_.ReceivedSentences();
  cached.insert(cached.end(), received.begin(), received.end());
  RecordProperty("cached_records_at_kill", static_cast<int>(cached.size() - received.size()));

  Start();
  ExpectUploaded(cached);
  // The accounts the directory knows were taken over before or after the crash.
  EXPECT_EQ(device_.StopAgent(*agent_), 0);
  ExpectSoundDatabases();
}

TEST_F(CrashRecoveryTest, KilledDuringAnActivityUpload) {
  // Sign-ins recorded while the agent was offline.
  std::vector<db::ActivityCtx> records;
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    records.push_back(SignInRecord(fmt::format("signer-{:03}", i), "pc-1"));
    expected.push_back(Sentence(records.back()));
    ASSERT_FALSE(expected.back().empty());
  }
  device_.FillCache(records);

  Start();
  ASSERT_TRUE(Eventually([&] { return !device_.ReceivedSentences().empty(); }, 120s))
      << device_.Log();
  Kill();
  ExpectSoundDatabases();
  std::vector<std::string> cached = device_.CachedSentences();
  RecordProperty("cached_records_at_kill", static_cast<int>(cached.size()));
  expected.insert(expected.end(), cached.begin(), cached.end());

  Start();
  ExpectUploaded(expected);
  EXPECT_EQ(device_.StopAgent(*agent_), 0);
  ExpectSoundDatabases();
}

}  // namespace
}  // namespace dz::fault
