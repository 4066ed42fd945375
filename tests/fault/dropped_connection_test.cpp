// The directory drops the connection at each step of the initial exchange
// and of the first synchronisation, at once or in the middle of its answer:
// the agent dials again after its back-off and ends up approved and in step.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault_device.h"

namespace dz::fault {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::ReadText;

struct DropCase {
  std::string channel;  // the agent's message that ends the connection
  bool mid_answer;      // after half of the answer's frame, else at once
  // The back-off before the next dial: a failed initial exchange counts as
  // a failed turn; a session that ran ends with an immediate redial.
  std::string sleep;
};

void Prepare(FaultDevice& device) {
  device.AddLocalAlice();
  auto reply = device.directory.Put(
      "/v1/users/alice",
      {{"user_id", "u-alice"}, {"password", "pw"}, {"hash_meta", "m=64,t=1,p=1"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
}

TEST(DroppedConnectionTest, EveryStepOfTheInitialExchange) {
  const std::vector<DropCase> cases = {
      {"deviceMetaKey", false, "sleep 1s"}, {"deviceMetaKey", true, "sleep 1s"},
      {"deviceStatus", false, "sleep 1s"},  {"deviceStatus", true, "sleep 1s"},
      {"user", false, "sleep 0s"},          {"user", true, "sleep 0s"},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.channel + (c.mid_answer ? " mid-answer" : " at once"));
    FaultDevice device;
    ASSERT_TRUE(device.Enrol());
    Prepare(device);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto set = device.directory.Put(
        "/v1/behaviour",
        {{"drop_on", c.channel}, {"drop_mid_answer", c.mid_answer}, {"drop_count", 1}});
    ASSERT_EQ(set.status, 200) << set.body;

    auto agent = device.StartAgent("approved");
    EXPECT_TRUE(Eventually(
        [&] { return device.directory.Get("/v1/behaviour").json.value("drop_count", -1) == 0; },
        120s))
        << "the agent never sent " << c.channel << "\n"
        << device.Log();
    // Dialled again and brought into step: the directory's answer about
    // alice was applied on the new connection.
    EXPECT_TRUE(Eventually(
        [&] {
          Json dev = device.directory.Device(device.uuid);
          return dev.is_object() && dev["connected"] == true &&
                 dev["connections"].get<int>() >= 2 && device.LogHas("Handle message 'user' done");
        },
        120s))
        << device.Log();
    EXPECT_TRUE(device.LogHas(c.sleep)) << device.Log();
    if (c.sleep == "sleep 0s") {
      EXPECT_FALSE(device.LogHas("sleep 1s")) << device.Log();
    }
    EXPECT_EQ(device.LogCount("Verifier db ready"), 1) << device.Log();
    EXPECT_EQ(ReadText(device.folder.Path("device_status")), "approved");
    EXPECT_EQ(device.directory.Device(device.uuid)["connections"].get<int>(), 2)
        << "one drop, one redial";
    EXPECT_EQ(device.StopAgent(*agent), 0);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "emulator output:\n" << device.directory.output();
      break;
    }
  }
}

}  // namespace
}  // namespace dz::fault
