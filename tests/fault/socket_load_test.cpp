// The sign-in socket of the real agent under load and abuse: full waves of
// concurrent sign-ins (online through the directory), abusive clients mixed
// with well-behaved ones, slots that come back after every wave, the client
// beyond the limit refused, and the agent's memory and threads bounded.
// Figures (clients served, latencies, peak memory, threads) are printed and
// recorded as test properties; nothing here asserts a time.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/ipc/server.h"
#include "lib/ipc/socket.h"
#include "tests/fault/fault_device.h"
#include "tools/signin_client/load.h"

namespace dz::fault {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::ReadText;
using signin::load::Kind;

// Sanitizers keep state of their own for every thread and every freed block
// (AddressSanitizer's quarantine alone holds up to 256 MiB): a wider bound,
// the same waves.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr long kPeakBoundKib = 1024 * 1024;
#else
constexpr long kPeakBoundKib = 128 * 1024;
#endif
constexpr size_t kWave = ipc::kMaxClients;
constexpr size_t kAbusiveEach = 10;

const std::vector<signin::load::User> kUsers = {
    {"alice", "alice's password"},
    {"bob", "bob's password"},
    {"carol", "carol's password"},
    {"dave", "dave's password"},
};

// Fields of /proc/<pid>/status, in kB (Threads as a count).
struct ProcStatus {
  long vm_kib = -1;
  long hwm_kib = -1;
  long rss_kib = -1;
  long threads = -1;
};

ProcStatus ReadStatus(int pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  auto field = [&](const char* name, long& out) {
    if (line.rfind(name, 0) == 0)
      out = std::stol(line.substr(std::char_traits<char>::length(name)));
  };
  while (std::getline(in, line)) {
    field("VmSize:", s.vm_kib);
    field("VmHWM:", s.hwm_kib);
    field("VmRSS:", s.rss_kib);
    field("Threads:", s.threads);
  }
  return s;
}

// The largest thread count seen while a phase runs (VmHWM keeps the memory
// peak by itself).
class ThreadPeak {
 public:
  explicit ThreadPeak(int pid)
      : sampler_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            long t = ReadStatus(pid).threads;
            long seen = peak_.load();
            while (t > seen && !peak_.compare_exchange_weak(seen, t)) {
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  long peak() const { return peak_.load(); }

 private:
  std::atomic<long> peak_{0};
  std::jthread sampler_;
};

class SocketLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.Enrol());
    std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
    std::string shadow = "root:!:19000:0:99999:7:::\n";
    std::string group = "root:x:0:\nsudo:x:27:\n";
    std::string members;
    for (size_t i = 0; i < kUsers.size(); ++i) {
      const std::string& name = kUsers[i].name;
      std::string id = std::to_string(1000 + i);
      passwd += name + ":x:" + id + ":" + id + "::/home/" + name + ":/bin/bash\n";
      shadow += name + ":!:19000:0:99999:7:::\n";
      group += name + ":x:" + id + ":\n";
      members += (members.empty() ? "" : ",") + name;
      auto reply = device_.directory.Put(
          "/v1/users/" + name, {{"user_id", "u-" + name}, {"password", kUsers[i].password}});
      ASSERT_EQ(reply.status, 201) << reply.body;
    }
    group += "users:x:100:" + members + "\n";
    device_.machine.File("etc/passwd", passwd);
    device_.machine.File("etc/shadow", shadow);
    device_.machine.File("etc/group", group);
    device_.machine.File("etc/login.defs", "UID_MIN\t\t 1000\nUID_MAX\t\t60000\n");

    agent_ = device_.StartAgent("approved");
    ASSERT_TRUE(device_.WaitLog("Verifier db ready")) << device_.Log();
    ASSERT_TRUE(device_.WaitLog("Handle message 'user' done")) << device_.Log();
    pid_ = device_.AgentPid();
    ASSERT_GT(pid_, 0);
    idle_ = ReadStatus(pid_);
    ASSERT_GT(idle_.threads, 0);
    target_.socket_path = device_.socket_path();
    target_.users = kUsers;
  }

  void TearDown() override {
    if (HasFailure()) {
      ADD_FAILURE() << "agent output:\n"
                    << ReadText(device_.folder.root() / "agent.out") << "\nemulator output:\n"
                    << device_.directory.output();
    }
    if (agent_) {
      EXPECT_EQ(device_.StopAgent(*agent_), 0);
    }
  }

  // Entries with exactly `message`, in service.log and its rotated copies.
  int LogCount(const std::string& message) const {
    std::string text = "msg=\"" + message + "\"";
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(device_.folder.data() / "log")) {
      if (!entry.path().filename().string().starts_with("service.log")) continue;
      std::string log = ReadText(entry.path());
      for (size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; pos += text.size())
        ++n;
    }
    return n;
  }

  // Every connection thread has ended: the agent is back to its idle count.
  bool BackToIdleThreads() {
    return Eventually([&] { return ReadStatus(pid_).threads <= idle_.threads; }, 120s);
  }

  // Runs `plan`, expects every client served and reports its figures.
  signin::load::WaveResult Wave(const std::string& name,
                                const std::vector<std::pair<Kind, size_t>>& plan) {
    auto wave = signin::load::RunWave(target_, plan);
    for (const auto& [kind, count] : plan) {
      std::string failures;
      for (const std::string& f : wave.Failures(kind)) failures += "\n  " + f;
      EXPECT_EQ(wave.Served(kind), count)
          << name << ": " << signin::load::KindName(kind) << " clients not served" << failures;
    }
    auto ms = wave.Latencies(Kind::kSignIn);
    Report(name, wave.Served(Kind::kSignIn), wave.Count(Kind::kSignIn), ms, wave.wall_ms);
    signins_ += wave.Count(Kind::kSignIn);
    all_ms_.insert(all_ms_.end(), ms.begin(), ms.end());
    return wave;
  }

  void Report(const std::string& name, size_t served, size_t count, const std::vector<double>& ms,
              double wall_ms) {
    using signin::load::Quantile;
    double p50 = Quantile(ms, 0.5), p95 = Quantile(ms, 0.95), p99 = Quantile(ms, 0.99);
    std::string wall = wall_ms > 0 ? fmt::format(", wall {:.0f} ms", wall_ms) : "";
    std::printf(
        "%s: %zu/%zu sign-ins served, p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms%s\n",
        name.c_str(), served, count, p50, p95, p99, ms.empty() ? 0.0 : ms.back(), wall.c_str());
    RecordProperty(name + "_signins_served", static_cast<int>(served));
    RecordProperty(name + "_p50_ms", static_cast<int>(p50));
    RecordProperty(name + "_p99_ms", static_cast<int>(p99));
  }

  FaultDevice device_;
  std::unique_ptr<dz::testing::Subprocess> agent_;
  signin::load::Target target_;
  int pid_ = -1;
  ProcStatus idle_;
  size_t signins_ = 0;
  std::vector<double> all_ms_;  // every served sign-in of every wave
};

// Full waves after the second: DZ_LOAD_EXTRA_WAVES for longer runs
// (bench/ipc/socket_load.sh), none by default.
int ExtraWaves() {
  const char* text = std::getenv("DZ_LOAD_EXTRA_WAVES");
  return text != nullptr ? std::max(0, std::atoi(text)) : 0;
}

TEST_F(SocketLoadTest, FullWavesAbuseAndTheLimit) {
  // One sign-in per user first, with the right and a wrong password: the
  // agent's idle figures are taken with the sign-in path warm, and each
  // password is hashed once here for every later client.
  auto warm = signin::load::RunWave(
      target_, {{Kind::kSignIn, kUsers.size()}, {Kind::kWrongProof, kUsers.size()}});
  ASSERT_EQ(warm.Served(Kind::kSignIn) + warm.Served(Kind::kWrongProof), 2 * kUsers.size())
      << warm.Failures().front();
  ASSERT_TRUE(BackToIdleThreads())
      << ReadStatus(pid_).threads << " threads, idle " << idle_.threads;
  idle_ = ReadStatus(pid_);
  const int connections_before = device_.directory.Device(device_.uuid)["connections"].get<int>();
  const int fallbacks_before = LogCount("fallback to get db user data");
  ThreadPeak peak(pid_);

  // 1. A full wave of well-behaved clients at once.
  Wave("wave1", {{Kind::kSignIn, kWave}});
  ASSERT_TRUE(BackToIdleThreads())
      << ReadStatus(pid_).threads << " threads, idle " << idle_.threads;

  // 2. Abusive clients mixed with well-behaved ones filling the other slots.
  const int too_long = LogCount("channel closed unexpectedly (frame too long)");
  const int undecryptable = LogCount("channel closed unexpectedly (message authentication failed)");
  std::vector<std::pair<Kind, size_t>> mixed;
  for (Kind kind : signin::load::AbusiveKinds()) mixed.emplace_back(kind, kAbusiveEach);
  const size_t abusive = mixed.size() * kAbusiveEach;
  mixed.emplace_back(Kind::kSignIn, kWave - abusive);
  Wave("mixed", mixed);
  EXPECT_EQ(LogCount("channel closed unexpectedly (frame too long)") - too_long,
            static_cast<int>(kAbusiveEach));
  EXPECT_EQ(LogCount("channel closed unexpectedly (message authentication failed)") - undecryptable,
            static_cast<int>(kAbusiveEach));
  ASSERT_TRUE(BackToIdleThreads())
      << ReadStatus(pid_).threads << " threads, idle " << idle_.threads;

  // 3. The slots came back: another full wave, then the limit holds exactly.
  Wave("wave2", {{Kind::kSignIn, kWave}});
  ASSERT_TRUE(BackToIdleThreads());
  for (int i = 0; i < ExtraWaves(); ++i) {
    Wave("wave" + std::to_string(3 + i), {{Kind::kSignIn, kWave}});
    ASSERT_TRUE(BackToIdleThreads());
  }
  const int refused_before = LogCount("too many clients (255), connection refused");
  {
    auto held = signin::load::Hold(target_.socket_path, ipc::kMaxClients);
    ASSERT_TRUE(held) << held.error().message();
    auto refused = signin::load::RefusedAtOnce(target_.socket_path);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_TRUE(*refused) << "a client beyond " << ipc::kMaxClients << " was served";
    EXPECT_EQ(LogCount("too many clients (255), connection refused") - refused_before, 1);
  }
  ASSERT_TRUE(BackToIdleThreads());
  {
    auto again = signin::load::Hold(target_.socket_path, 1);
    EXPECT_TRUE(again) << "no slot after the held connections closed: " << again.error().message();
  }

  // 4. Memory and threads bounded.
  ASSERT_TRUE(BackToIdleThreads());
  ProcStatus after = ReadStatus(pid_);
  const long growth = after.hwm_kib - idle_.rss_kib;
  EXPECT_LT(growth, kPeakBoundKib)
      << "peak " << after.hwm_kib << " kB, idle " << idle_.rss_kib << " kB";
  EXPECT_LE(after.threads, idle_.threads);
  EXPECT_EQ(target_.hash->computed(), 2 * kUsers.size()) << "a password was hashed again";

  const int connections = device_.directory.Device(device_.uuid)["connections"].get<int>();
  const int fallbacks = LogCount("fallback to get db user data") - fallbacks_before;
  std::printf(
      "agent: idle RSS %ld kB, peak RSS (VmHWM) %ld kB (+%ld kB), RSS after %ld kB; threads idle "
      "%ld, peak %ld, after %ld; password hashes computed %zu; cloud reconnects %d; local "
      "fallbacks %d\n",
      idle_.rss_kib, after.hwm_kib, growth, after.rss_kib, idle_.threads, peak.peak(),
      after.threads, target_.hash->computed(), connections - connections_before, fallbacks);
  std::ranges::sort(all_ms_);
  Report("all", all_ms_.size(), signins_, all_ms_, 0);
  RecordProperty("idle_rss_kib", static_cast<int>(idle_.rss_kib));
  RecordProperty("peak_rss_kib", static_cast<int>(after.hwm_kib));
  RecordProperty("threads_idle", static_cast<int>(idle_.threads));
  RecordProperty("threads_peak", static_cast<int>(peak.peak()));
  RecordProperty("local_fallbacks", fallbacks);
  RecordProperty("cloud_reconnects", connections - connections_before);

  // 5. A stop is not held up by clients that keep every slot open.
  auto held = signin::load::Hold(target_.socket_path, ipc::kMaxClients);
  ASSERT_TRUE(held) << held.error().message();
  auto stop_started = std::chrono::steady_clock::now();
  EXPECT_EQ(device_.StopAgent(*agent_), 0) << device_.Log();
  std::printf(
      "stop with %zu connections held: %.0f ms\n", held->size(),
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_started)
          .count());
  agent_.reset();
  EXPECT_TRUE(device_.LogHas("[ipcThread] stopped"));
  for (auto& client : *held) EXPECT_FALSE(client->CheckMasterKey()) << "served after the stop";
}

// The directory stops answering user queries during a full wave: every
// sign-in waits out "login_timeout" and is served from the local databases.
TEST_F(SocketLoadTest, SilentDirectoryDuringAFullWave) {
  auto silent = device_.directory.Put("/v1/behaviour", {{"answer_users", false}});
  ASSERT_EQ(silent.status, 200) << silent.body;
  const int fallbacks = LogCount("fallback to get db user data");
  Wave("silent", {{Kind::kSignIn, kWave}});
  EXPECT_EQ(LogCount("fallback to get db user data") - fallbacks, static_cast<int>(kWave));
  ASSERT_TRUE(BackToIdleThreads());

  // Answered again once the directory is, over the new connection. Until
  // the agent has synchronised its users on that connection it still falls
  // back (on a loaded machine that outlasts the emulator's "connected"), so
  // each try counts only its own fallbacks.
  auto answering = device_.directory.Put("/v1/behaviour", {{"answer_users", true}});
  ASSERT_EQ(answering.status, 200) << answering.body;
  ASSERT_TRUE(device_.directory.WaitConnected(device_.uuid));
  signin::load::WaveResult wave;
  ASSERT_TRUE(Eventually(
      [&] {
        const int before = LogCount("fallback to get db user data");
        wave = signin::load::RunWave(target_, {{Kind::kSignIn, 1}});
        return wave.Served(Kind::kSignIn) == 1 &&
               LogCount("fallback to get db user data") == before;
      },
      120s));
}

// No address space is left for a connection thread's stack: that client is
// closed, the agent lives on, and the next client is served once there is
// room again.
TEST_F(SocketLoadTest, NoRoomForAConnectionThread) {
  rlimit before{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, nullptr, &before), 0);
  rlimit tight = before;
  // Less than one thread stack beyond what is mapped now.
  tight.rlim_cur = static_cast<rlim_t>(ReadStatus(pid_).vm_kib + 1024) * 1024;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, &tight, nullptr), 0);
  auto refused = signin::load::RefusedAtOnce(target_.socket_path);
  ASSERT_EQ(::prlimit(pid_, RLIMIT_AS, &before, nullptr), 0);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_TRUE(*refused);
  EXPECT_TRUE(device_.WaitLog("start connection failed")) << device_.Log();
  auto served = signin::load::Hold(target_.socket_path, 1);
  EXPECT_TRUE(served) << served.error().message() << "\n" << device_.Log();
}

// Descriptors run out while clients keep connecting: the clients that could
// not be taken in wait, and once descriptors are free again every one of them
// is served and the socket goes on serving new clients.
TEST_F(SocketLoadTest, RunningOutOfDescriptorsIsNotTheEnd) {
  size_t open_fds = 0;
  for ([[maybe_unused]] const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
    ++open_fds;
  rlimit before{};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = open_fds + 8;
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0);

  constexpr size_t kClients = 30;  // well beyond the few descriptors left
  std::vector<std::unique_ptr<signin::Client>> clients;
  for (size_t i = 0; i < kClients; ++i) {
    auto conn = ipc::Dial(target_.socket_path);
    ASSERT_TRUE(conn) << conn.error().message();
    clients.push_back(std::make_unique<signin::Client>(std::move(*conn)));
  }
  EXPECT_TRUE(device_.WaitLog("too many open files", 60s)) << device_.Log();
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &before, nullptr), 0);

  size_t served = 0;
  for (auto& c : clients) {
    auto answer = c->CheckMasterKey();
    if (answer && answer->success) ++served;
  }
  EXPECT_EQ(served, kClients);
  clients.clear();
  auto fresh = signin::load::Hold(target_.socket_path, 1);
  EXPECT_TRUE(fresh) << "the socket is no longer served: " << fresh.error().message() << "\n"
                     << device_.Log();
  EXPECT_FALSE(device_.LogHas("create ipc server failed"));
}

}  // namespace
}  // namespace dz::fault
