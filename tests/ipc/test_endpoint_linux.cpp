/*
 * Puts the socket inside the caller's scratch folder, so two folders never share an endpoint.
 */
#include "tests/ipc/test_endpoint.h"

namespace dz::ipc::testing {

std::string TestEndpoint(const dz::testing::TempDir& dir) { return dir.Sub("dz.sock"); }

}  // namespace dz::ipc::testing
