/*
 * Averages one system call over a batch and times 64-byte ping-pongs one by one against an echo
 * thread. The ping-pong runs over an unnamed socket pair, so it does not use the scratch path.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "bench/ipc/roundtrip/transport_probe.h"

namespace dz::bench {

using Clock = std::chrono::steady_clock;

std::string ScratchEndpoint() {
  // mkdtemp replaces the six X's in place, so it needs this writable local string.
  std::string dir = (std::filesystem::temp_directory_path() / "dz-roundtrip-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::abort();
  return dir + "/s.sock";
}

// Deletes the parent directory with everything in it, so pass only a path from ScratchEndpoint.
void RemoveScratchEndpoint(const std::string& endpoint) {
  std::filesystem::remove_all(std::filesystem::path(endpoint).parent_path());
}

std::string_view NullCallName() { return "getppid()"; }

double NullCallMicros(int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) (void)::getppid();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

std::string_view RawTransportName() { return "Unix stream socketpair, blocking read/write"; }

std::vector<double> RawRoundTrips(int n) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  // Both sides count to the same n, so the thread ends by itself after the last echo.
  std::thread echo([fd = fds[1], n] {
    char buf[64];
    for (int i = 0; i < n; ++i) {
      if (::read(fd, buf, sizeof buf) != sizeof buf || ::write(fd, buf, sizeof buf) != sizeof buf) {
        return;
      }
    }
  });
  std::vector<double> us;
  char buf[64] = {};
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (::write(fds[0], buf, sizeof buf) != sizeof buf ||
        ::read(fds[0], buf, sizeof buf) != sizeof buf) {
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // The echo thread still uses fds[1], so it is joined before either end is closed.
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return us;
}

}  // namespace dz::bench
