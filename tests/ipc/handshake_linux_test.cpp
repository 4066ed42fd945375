#include <filesystem>

#include "tests/ipc/ipc_fixture.h"

namespace dz::ipc::testing {
namespace {

class HandshakeAccountsTest : public IpcServerTest {};

// A machine whose account list cannot be read signs nobody in.
TEST_F(HandshakeAccountsTest, AnUnreadableAccountListRefusesTheSignIn) {
  broker.Set("alice", MakeUser("alice", "pw"));
  std::filesystem::remove(std::filesystem::path(machine.root()) / "etc/passwd");
  auto client = NewClient();
  auto outcome = client->Auth("alice", "pw");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->code, 1);
  EXPECT_TRUE(broker.Asked().empty());
}

}  // namespace
}  // namespace dz::ipc::testing
