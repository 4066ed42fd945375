/*
 * Makes a new pipe name on each call from the process id and a counter, leaving the scratch folder
 * unused.
 */
#include <windows.h>

#include <atomic>

#include <fmt/format.h>

#include "tests/ipc/test_endpoint.h"

namespace dz::ipc::testing {

std::string TestEndpoint(const dz::testing::TempDir&) {
  // Static and atomic, so calls from several threads still draw different numbers.
  static std::atomic<unsigned> next{0};
  return fmt::format(R"(\\.\pipe\dedeza-zivodez-test-{}-{})", GetCurrentProcessId(), next++);
}

}  // namespace dz::ipc::testing
