/*
 * Times a batch of ResetEvent calls for a mean, and single 64-byte round trips over a named pipe
 * whose server end a second thread echoes. RawRoundTrips draws its pipe name from ScratchEndpoint,
 * so repeated runs get fresh names.
 */
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "bench/ipc/roundtrip/transport_probe.h"
#include "lib/base/utf16_windows.h"

namespace dz::bench {

using Clock = std::chrono::steady_clock;

std::string ScratchEndpoint() {
  // The process id separates processes and the counter separates calls: in process 1234 the first
  // two names end in 1234-0 and 1234-1.
  static std::atomic<unsigned> next{0};
  return fmt::format(R"(\\.\pipe\dedeza-zivodez-roundtrip-{}-{})", GetCurrentProcessId(), next++);
}

void RemoveScratchEndpoint(const std::string&) {}  // a pipe ends with its last handle

std::string_view NullCallName() { return "ResetEvent() (under Wine: one wineserver request)"; }

double NullCallMicros(int n) {
  // The event starts unsignaled and is never set, so each reset leaves its state unchanged. It is
  // created before the clock starts, keeping that cost out of the mean.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) ResetEvent(event);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  CloseHandle(event);
  return us;
}

std::string_view RawTransportName() { return "named pipe, blocking ReadFile/WriteFile"; }

std::vector<double> RawRoundTrips(int n) {
  const std::wstring name = Widen(ScratchEndpoint());
  HANDLE server =
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
  // OPEN_EXISTING needs the server end to exist already, hence the order of the two calls.
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
  if (server == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE) std::abort();
  ConnectNamedPipe(server, nullptr);  // ERROR_PIPE_CONNECTED: the client came first
  std::thread echo([server, n] {
    char buf[64];
    DWORD done = 0;
    for (int i = 0; i < n; ++i) {
      // done carries the received count into the write, so exactly those bytes go back.
      if (!ReadFile(server, buf, sizeof buf, &done, nullptr) ||
          !WriteFile(server, buf, done, &done, nullptr)) {
        return;
      }
    }
  });
  std::vector<double> us;
  char buf[64] = {};
  DWORD done = 0;
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!WriteFile(client, buf, sizeof buf, &done, nullptr) ||
        !ReadFile(client, buf, sizeof buf, &done, nullptr)) {
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  CloseHandle(client);
  CloseHandle(server);
  return us;
}

}  // namespace dz::bench
