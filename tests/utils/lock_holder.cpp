// A second process for the lock tests, using the agent's own SystemLock.
//
//   lock_holder <lock file> <hold ms>
//       takes the lock, prints "locked", holds it, releases it.
//   lock_holder <lock file> <hold ms> <counter file> <rounds>
//       `rounds` times: takes the lock, reads the counter, holds, writes the
//       counter plus one, releases. Overlapping holders would lose updates.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "lib/utils/lock.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  auto lock = dz::utils::SystemLock::AtPath(argv[1]);
  const auto hold = std::chrono::milliseconds(std::atoi(argv[2]));
  if (argc == 3) {
    if (!lock.Lock()) return 1;
    std::puts("locked");
    std::fflush(stdout);
    std::this_thread::sleep_for(hold);
    return lock.Unlock() ? 0 : 1;
  }
  for (int round = 0, rounds = std::atoi(argv[4]); round < rounds; ++round) {
    if (auto locked = lock.Lock(); !locked) {
      std::fprintf(stderr, "round %d: %s\n", round, locked.error().message().c_str());
      return 1;
    }
    long value = 0;
    std::ifstream(argv[3]) >> value;
    std::this_thread::sleep_for(hold);
    std::ofstream(argv[3], std::ios::trunc) << value + 1;
    if (!lock.Unlock()) return 1;
  }
  return 0;
}
