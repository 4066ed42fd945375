// The directory floods the real agent: 100,000 messages on channels it does
// not know, with deep JSON nesting among them (also on the "user" channel,
// whose log form and handler both parse it), then single messages that end
// the connection: not JSON, binary, and one over the agent's bound on
// incoming messages. The agent stays up, answers on its sign-in socket
// during and after the flood, dials again after every ended connection,
// applies a real directory message afterwards, and keeps its memory and its
// log bounded.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/fault/fault_device.h"

namespace dz::fault {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::ReadText;

// The sanitizer builds run the agent several times slower: a tenth of the
// flood, with the same kinds and checks.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kFloodMessages = 10'000;
#else
constexpr int64_t kFloodMessages = 100'000;
#endif
constexpr int64_t kDeepMessages = 10;  // of each of the two deep kinds
constexpr int64_t kDepth = 100'000;
// Memory the flood may add to the agent's peak over its idle peak. The
// sanitizers keep memory of their own: under ThreadSanitizer the shadow of
// every byte the agent touches is resident as well, several times the byte
// (the message refused at the bound alone then adds about 170 MiB), and
// AddressSanitizer's quarantine holds up to 256 MiB of freed blocks, which the
// deeply nested messages fill (a growth of 225 MiB was seen). The default
// build keeps the real bound.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int64_t kPeakGrowthLimitKiB = 3 * 128 * 1024;
#else
constexpr int64_t kPeakGrowthLimitKiB = 128 * 1024;
#endif
// The log folder: service.log and its 16 copies, each at most 1 MiB plus the
// last entry written before it rotated (the largest here is the log form of
// a deeply nested message, about 200 KB), and stderr.txt.
constexpr uintmax_t kLogFolderLimit = 17 * ((1u << 20) + (256u << 10)) + (64u << 10);

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
int64_t StatusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

uintmax_t FolderBytes(const std::filesystem::path& dir, int* files) {
  uintmax_t total = 0;
  *files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    total += entry.file_size();
    ++*files;
  }
  return total;
}

class DirectoryFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.Enrol());
    device_.AddLocalAlice();
    PutAlice("Alice Liddell");
  }

  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << "emulator output:\n" << device_.directory.output();
  }

  void PutAlice(const std::string& display_name) {
    auto reply = device_.directory.Put("/v1/users/alice", {{"user_id", "u-alice"},
                                                           {"password", "pw"},
                                                           {"hash_meta", "m=64,t=1,p=1"},
                                                           {"display_name", display_name}});
    ASSERT_TRUE(reply.status == 200 || reply.status == 201) << reply.body;
  }

  // alice's full name in the machine's account file.
  std::string AliceFullName() const {
    std::string text = ReadText(device_.machine.path() / "etc/passwd");
    size_t line = text.find("\nalice:");
    if (line == std::string::npos) return "";
    size_t start = line + 1;
    for (int i = 0; i < 4 && start != std::string::npos; ++i) start = text.find(':', start) + 1;
    return text.substr(start, text.find(':', start) - start);
  }

  // Whether the sign-in socket answers a request that needs no directory.
  bool SocketAnswers() const {
    return device_.Run({device_.Binary("tools/signin_client/signin-client"), "--socket",
                        device_.socket_path(), "check-master-key"},
                       device_.folder.root() / "signin.out") == 0;
  }

  int64_t LastSeq() const {
    Json dev = device_.directory.Device(device_.uuid);
    int64_t seq = 0;
    for (const Json& rec : dev["received"]) seq = std::max(seq, rec["seq"].get<int64_t>());
    return seq;
  }

  // The summary record of a flood recorded after `since`; null until then.
  Json FloodRecord(int64_t since) const {
    Json dev =
        device_.directory.Get("/v1/devices/" + device_.uuid + "?since=" + std::to_string(since + 1))
            .json;
    if (!dev.is_object()) return nullptr;
    for (const Json& rec : dev["received"])
      if (rec.contains("flood")) return rec["flood"];
    return nullptr;
  }

  // Posts a flood and waits for its summary.
  Json Flood(const Json& body, const std::function<void()>& meanwhile = {}) {
    int64_t since = LastSeq();
    auto reply = device_.directory.Post("/v1/devices/" + device_.uuid + "/flood", body);
    EXPECT_EQ(reply.status, 202) << reply.body;
    if (reply.status != 202) return nullptr;
    Json summary;
    EXPECT_TRUE(Eventually(
        [&] {
          if (meanwhile) meanwhile();
          summary = FloodRecord(since);
          return !summary.is_null();
        },
        300s))
        << "the flood never ended\n"
        << device_.Log();
    return summary;
  }

  // Sends one message that ends the connection and waits for the next one.
  void EndsTheConnection(const Json& flood) {
    SCOPED_TRACE(flood.dump());
    int connections = device_.directory.Device(device_.uuid)["connections"].get<int>();
    Json summary = Flood(flood);
    ASSERT_FALSE(summary.is_null());
    EXPECT_TRUE(Eventually(
        [&] {
          Json dev = device_.directory.Device(device_.uuid);
          return dev["connected"] == true && dev["connections"].get<int>() == connections + 1;
        },
        120s))
        << "no redial\n"
        << device_.Log();
  }

  FaultDevice device_;
};

TEST_F(DirectoryFloodTest, AgentStaysUpResponsiveAndBounded) {
  auto agent = device_.StartAgent("approved");
  ASSERT_TRUE(device_.directory.WaitConnected(device_.uuid)) << device_.Log();
  ASSERT_TRUE(Eventually([&] { return AliceFullName() == "Alice Liddell"; }, 90s)) << device_.Log();
  ASSERT_TRUE(device_.WaitLog("Verifier db ready")) << device_.Log();
  const int pid = device_.AgentPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(SocketAnswers()) << ReadText(device_.folder.root() / "signin.out");
  const int64_t idle_peak = StatusKiB(pid, "VmHWM");
  const int64_t idle_rss = StatusKiB(pid, "VmRSS");
  ASSERT_GT(idle_peak, 0);

  // The flood, with the sign-in socket asked all through it.
  int asked = 0;
  int answered = 0;
  Json summary =
      Flood({{"mix",
              {{{"kind", "unknown_channel"}, {"count", kFloodMessages - 2 * kDeepMessages}},
               {{"kind", "deep_json"}, {"count", kDeepMessages}, {"depth", kDepth}},
               {{"kind", "deep_json"},
                {"channel", "user"},
                {"count", kDeepMessages},
                {"depth", kDepth}}}}},
            [&] {
              ++asked;
              if (SocketAnswers()) ++answered;
            });
  ASSERT_FALSE(summary.is_null());
  EXPECT_EQ(summary["sent"], kFloodMessages) << summary.dump();
  EXPECT_EQ(summary["completed"], true) << summary.dump();
  EXPECT_GT(asked, 0);
  EXPECT_EQ(answered, asked) << "the sign-in socket did not answer during the flood";

  // The agent handled the flood: the last unknown message is in its log,
  // and the deep "user" messages were refused by the handler, not by a crash.
  // (The log quotes the message, so its quotes are escaped.)
  const std::string last =
      "\\\"seq\\\":" + std::to_string(kFloodMessages - 2 * kDeepMessages - 1) + "}";
  // The flood's own lines rotate the log, and where the rotations fall depends
  // on how many other lines the run logged: these lines may be in a copy.
  auto logged = [&](const std::string& text) {
    return device_.LogWithRotatedCopies().find(text) != std::string::npos;
  };
  // Each look reads every copy, megabytes.
  EXPECT_TRUE(Eventually([&] { return logged(last); }, 120s, 200ms)) << "flood not handled";
  EXPECT_TRUE(logged("Unknown message 'floodChannel'"));
  EXPECT_EQ(device_.directory.Device(device_.uuid)["connections"].get<int>(), 1)
      << "the flood alone must not end the session";

  // Messages that end the connection: the agent dials again each time.
  const int64_t flood_peak = StatusKiB(pid, "VmHWM");
  EndsTheConnection({{"kind", "not_json"}, {"count", 1}});
  EndsTheConnection({{"kind", "binary"}, {"count", 1}});
  EndsTheConnection({{"kind", "oversize"}, {"count", 1}});
  EXPECT_TRUE(logged("Fail to load message json: "));
  EXPECT_TRUE(logged("Fail to get text message"));

  // Still the same process, answering, and applying the directory's news.
  EXPECT_EQ(device_.AgentPid(), pid);
  EXPECT_TRUE(SocketAnswers()) << ReadText(device_.folder.root() / "signin.out");
  PutAlice("Alice After Flood");
  ASSERT_TRUE(device_.Notify({{"channel", "userChangedEvent"},
                              {"data",
                               {{"id", "u-alice"},
                                {"username", "alice"},
                                {"event", "updated"},
                                {"meta", ""},
                                {"version", 0}}}}));
  EXPECT_TRUE(Eventually([&] { return AliceFullName() == "Alice After Flood"; }, 90s))
      << device_.Log();

  // Memory and log stayed bounded.
  const int64_t peak = StatusKiB(pid, "VmHWM");
  const int64_t rss = StatusKiB(pid, "VmRSS");
  EXPECT_LT(peak - idle_peak, kPeakGrowthLimitKiB)
      << "idle peak " << idle_peak << " KiB, after the flood " << peak << " KiB";
  int log_files = 0;
  uintmax_t log_bytes = FolderBytes(device_.folder.data() / "log", &log_files);
  EXPECT_LT(log_bytes, kLogFolderLimit);
  EXPECT_LE(log_files, 18) << "service.log, 16 copies and stderr.txt";
  EXPECT_TRUE(std::filesystem::exists(device_.folder.data() / "log/service.log_1"))
      << "the flood should have rotated the log";

  RecordProperty("flood_messages", std::to_string(summary["sent"].get<int64_t>()));
  RecordProperty("flood_bytes", std::to_string(summary["bytes"].get<int64_t>()));
  RecordProperty("flood_duration_ms", std::to_string(summary["duration_ms"].get<int64_t>()));
  RecordProperty("socket_checks_during_flood", asked);
  RecordProperty("agent_idle_peak_kib", std::to_string(idle_peak));
  RecordProperty("agent_peak_after_flood_kib", std::to_string(flood_peak));
  RecordProperty("agent_peak_at_end_kib", std::to_string(peak));
  RecordProperty("agent_idle_rss_kib", std::to_string(idle_rss));
  RecordProperty("agent_rss_after_flood_kib", std::to_string(rss));
  RecordProperty("log_folder_bytes", std::to_string(log_bytes));
  std::cout << "flood: " << summary["sent"] << " messages, " << summary["bytes"] << " bytes in "
            << summary["duration_ms"] << " ms; sign-in socket asked " << asked
            << " times during it; agent peak " << idle_peak << " KiB idle, " << flood_peak
            << " KiB after the flood, " << peak << " KiB after the oversize message (RSS "
            << idle_rss << " -> " << rss << " KiB); log folder " << log_bytes << " bytes in "
            << log_files << " files\n";

  EXPECT_EQ(device_.StopAgent(*agent), 0);
}

}  // namespace
}  // namespace dz::fault
