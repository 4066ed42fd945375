// The sign-in channel's latency on this system, without Google Benchmark so
// that the same program runs natively on Linux (Unix socket) and under Wine
// (named pipe); bench/ipc/pipe_vs_socket.sh runs both and sets the figures
// side by side. A real server in this process, the reference client on
// another thread:
//   null call         one trivial system call (the floor of every I/O step)
//   bare round trip   64 bytes there and back over the bare transport
//   connect           the client's dial and the server's accept
//   check_master_key  one authenticated, encrypted request and its answer
//   sign-in           dial + the four handshake steps (cheap password hash)
// Each line: name, count, p50, p99 and mean in microseconds. Figures only;
// nothing here judges them.
//
//   signin_roundtrip [round trips]   (default 2000; sign-ins are a twentieth)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench/ipc/bench_server.h"
#include "bench/ipc/roundtrip/transport_probe.h"
#include "lib/logger/logger.h"

namespace dz::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::time_point from) {
  return std::chrono::duration<double, std::micro>(Clock::now() - from).count();
}

void Report(const char* name, std::vector<double> us) {
  if (us.empty()) {
    std::printf("%-18s failed\n", name);
    return;
  }
  std::sort(us.begin(), us.end());
  const double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  std::printf("%-18s n=%-6zu p50=%9.1f p99=%9.1f mean=%9.1f us\n", name, us.size(),
              us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], mean);
}

// Errors only: an info line per request would cost more than the request.
void QuietLogs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream((dir / "component.debug").string()) << "lib_ipc=2\n";
  logger::ResetLogPathAndLogLevel((dir / "service.log").string(),
                                  (dir / "component.debug").string());
}

int Run(int round_trips) {
  const auto logs =
      std::filesystem::temp_directory_path() /
      ("dz-roundtrip-logs-" + std::to_string(Clock::now().time_since_epoch().count()));
  QuietLogs(logs);
  const std::string endpoint = ScratchEndpoint();
  int failures = 0;
  {
    BenchServer server(endpoint, "m=64,t=1,p=1");

    std::printf("null call: %s\n", std::string(NullCallName()).c_str());
    std::printf("bare transport: %s\n", std::string(RawTransportName()).c_str());
    std::printf("%-18s n=%-6d mean=%9.3f us\n", "null call", 100000, NullCallMicros(100000));
    Report("bare round trip", RawRoundTrips(round_trips));

    std::vector<double> us;
    for (int i = 0; i < round_trips / 20; ++i) {
      const auto t0 = Clock::now();
      auto c = signin::Client::Connect(endpoint);
      us.push_back(Micros(t0));
      if (!c) ++failures;
    }
    Report("connect", us);

    auto client = server.Authenticated();
    for (int i = 0; i < 100; ++i) (void)client->CheckMasterKey();  // warm up
    us.clear();
    for (int i = 0; i < round_trips; ++i) {
      const auto t0 = Clock::now();
      auto o = client->CheckMasterKey();
      us.push_back(Micros(t0));
      if (!o || !o->success) ++failures;
    }
    Report("check_master_key", us);

    us.clear();
    for (int i = 0; i < round_trips / 20; ++i) {
      const auto t0 = Clock::now();
      auto c = signin::Client::Connect(endpoint);
      auto o = c ? (*c)->Auth("bench", "bench pw") : Result<signin::Outcome>(Fail(c.error()));
      us.push_back(Micros(t0));
      if (!o || !o->success) ++failures;
    }
    Report("sign-in", us);
  }
  RemoveScratchEndpoint(endpoint);
  std::error_code ec;
  std::filesystem::remove_all(logs, ec);
  if (failures > 0) std::printf("%d requests failed\n", failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace dz::bench

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::max(20, std::atoi(argv[1])) : 2000;
  return dz::bench::Run(round_trips);
}
