// The sign-in socket under load: an authenticated "check_master_key" round
// trip (one client; 64 clients at once), the full four-step sign-in, and the
// memory held by 255 idle connections. A real server on a scratch socket;
// the login broker answers at once from memory (the directory's time is not
// the socket's).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ipc/bench_server.h"
#include "lib/logger/logger.h"

namespace {

using namespace dz;

using bench::BenchServer;

std::string MakeDir() {
  std::string t = "/tmp/dz-bench-XXXXXX";
  return ::mkdtemp(t.data());
}

// One server for the whole run, in a scratch folder.
struct Bench : BenchServer {
  explicit Bench(const std::string& meta) : Bench(MakeDir(), meta) {}
  Bench(const std::string& dir, const std::string& meta)
      : BenchServer(dir + "/b.sock", meta), dir(dir) {}
  ~Bench() { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Log lines of level info cost more than a round trip: keep errors only.
void QuietLogs() {
  static bool done = [] {
    std::string dir = MakeDir();
    std::ofstream(dir + "/component.debug") << "lib_ipc=2\n";
    logger::ResetLogPathAndLogLevel(dir + "/service.log", dir + "/component.debug");
    return true;
  }();
  (void)done;
}

Bench& Cheap() {
  QuietLogs();
  static Bench* b = new Bench("m=64,t=1,p=1");
  return *b;
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_CheckMasterKeyOneClient(benchmark::State& state) {
  auto client = Cheap().Authenticated();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto o = client->CheckMasterKey();
    auto t1 = std::chrono::steady_clock::now();
    if (!o || !o->success) state.SkipWithError("request failed");
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_CheckMasterKeyOneClient)->Iterations(20000)->UseRealTime();

void BM_CheckMasterKeyConcurrent(benchmark::State& state) {
  static thread_local std::unique_ptr<signin::Client> client;
  if (!client) client = Cheap().Authenticated();
  for (auto _ : state) {
    auto o = client->CheckMasterKey();
    if (!o || !o->success) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckMasterKeyConcurrent)->Threads(64)->Iterations(500)->UseRealTime();

void SignIn(benchmark::State& state, Bench& bench) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = std::move(*signin::Client::Connect(bench.path));
    auto o = c->Auth("bench", "bench pw");
    auto t1 = std::chrono::steady_clock::now();
    if (!o || !o->success) state.SkipWithError("sign-in failed");
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  Percentiles(state, us);
}

// The socket and SRP cost with a cheap password hash.
void BM_SignInCheapHash(benchmark::State& state) { SignIn(state, Cheap()); }
BENCHMARK(BM_SignInCheapHash)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a user waits for with the directory's default parameters.
void BM_SignInDefaultHash(benchmark::State& state) {
  QuietLogs();
  static Bench* b = new Bench(std::string(srp::kDefaultHashMeta));
  SignIn(state, *b);
}
BENCHMARK(BM_SignInDefaultHash)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

long RssKib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

void BM_IdleConnections255(benchmark::State& state) {
  QuietLogs();
  Bench bench("m=64,t=1,p=1");
  for (auto _ : state) {
    long before = RssKib("VmRSS:");
    std::vector<std::unique_ptr<signin::Client>> held;
    for (int i = 0; i < 255; ++i) {
      held.push_back(std::move(*signin::Client::Connect(bench.path)));
      if (!held.back()->CheckMasterKey()) state.SkipWithError("request failed");
    }
    long after = RssKib("VmRSS:");
    state.counters["rss_delta_kib"] = static_cast<double>(after - before);
    state.counters["rss_kib"] = static_cast<double>(after);
    state.counters["open"] = static_cast<double>(bench.server->clients());
  }
}
BENCHMARK(BM_IdleConnections255)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
