// A sign-in endpoint of the test's own, never the agent's: a socket in the
// test's scratch folder on Linux, a pipe named after the process and a
// counter on Windows (pipe names live in one machine-wide namespace).

#ifndef DZ_TESTS_IPC_TEST_ENDPOINT_H_
#define DZ_TESTS_IPC_TEST_ENDPOINT_H_

#include <string>

#include "tests/support/temp_dir.h"

namespace dz::ipc::testing {

std::string TestEndpoint(const dz::testing::TempDir& dir);

}  // namespace dz::ipc::testing

#endif  // DZ_TESTS_IPC_TEST_ENDPOINT_H_
