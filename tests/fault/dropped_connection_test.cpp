// The directory drops the connection at each step of the initial exchange
// and of the first synchronisation, at once or in the middle of its answer:
// the agent dials again after its back-off and ends up approved and in step.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fault/fault_device.h"
#include "tests/support/redial_log.h"

namespace dz::fault {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::RedialWaits;

struct DropCase {
  std::string channel;  // the agent's message that ends the connection
  bool mid_answer;      // after half of the answer's frame, else at once
  // The bound of the wait before the second dial: a failed initial exchange
  // counts as a failed turn (below 1 s); a session that ran ends with the
  // first redial after a session (below 3 s).
  double bound_seconds;
};

void Prepare(FaultDevice& device) {
  device.AddLocalAlice();
  auto reply = device.directory.Put(
      "/v1/users/alice",
      {{"user_id", "u-alice"}, {"password", "pw"}, {"hash_meta", "m=64,t=1,p=1"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
}

// One test per step, each with a device of its own: under the sanitizers a
// case takes most of a minute, and together they would pass the suite's
// time-out.
class DroppedConnectionTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(DroppedConnectionTest, AtThisStepOfTheInitialExchange) {
  const DropCase& c = GetParam();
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
        return dev.is_object() && dev["connected"] == true && dev["connections"].get<int>() >= 2 &&
               device.LogHas("Handle message 'user' done");
      },
      120s))
      << device.Log();
  auto waits = RedialWaits(device.Log());
  ASSERT_GE(waits.size(), 2u) << device.Log();
  EXPECT_EQ(waits[0], 0) << "the process's first dial";
  EXPECT_LE(waits[1], c.bound_seconds) << device.Log();
  if (c.bound_seconds == 1) {
    EXPECT_GE(waits[1], 0.5) << "a failed turn waits at least half its bound";
  }
  EXPECT_EQ(device.LogCount("Verifier db ready"), 1) << device.Log();
  EXPECT_EQ(ReadText(device.folder.Path("device_status")), "approved");
  EXPECT_EQ(device.directory.Device(device.uuid)["connections"].get<int>(), 2)
      << "one drop, one redial";
  EXPECT_EQ(device.StopAgent(*agent), 0);
  if (::testing::Test::HasFailure()) {
    ADD_FAILURE() << "emulator output:\n" << device.directory.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DroppedConnectionTest,
    ::testing::Values(DropCase{"deviceMetaKey", false, 1}, DropCase{"deviceMetaKey", true, 1},
                      DropCase{"deviceStatus", false, 1}, DropCase{"deviceStatus", true, 1},
                      DropCase{"user", false, 3}, DropCase{"user", true, 3}),
    [](const ::testing::TestParamInfo<DropCase>& info) {
      return info.param.channel + (info.param.mid_answer ? "MidAnswer" : "AtOnce");
    });

}  // namespace
}  // namespace dz::fault
