/*
 * Finds built programs and polls conditions, the parts that need no platform calls.
 */
#include "tests/support/subprocess.h"

#include "tests/support/temp_dir.h"

#include <thread>

namespace dz::testing {

std::filesystem::path BuiltProgram(std::string_view relative) {
  return BinaryDir() / (std::string(relative) + DZ_TEST_EXECUTABLE_SUFFIX);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // Checked only after a failed look, so `pred` runs at least once, even with a limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace dz::testing
