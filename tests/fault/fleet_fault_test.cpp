// Faults that a fleet meets: a second agent started on a data folder that
// one already serves, and a directory that hangs with its sessions open.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/utils/version.h"
#include "tests/fault/fault_device.h"

namespace dz::fault {
namespace {

using namespace std::chrono_literals;
using dz::testing::Eventually;
using dz::testing::ReadText;
using dz::testing::Subprocess;
using dz::testing::WriteText;

int Connections(const FaultDevice& device) {
  Json dev = device.directory.Device(device.uuid);
  return dev.is_object() ? dev["connections"].get<int>() : -1;
}

TEST(FleetFaultTest, ASecondAgentOnTheSameDataFolderIsRefused) {
  FaultDevice device;
  ASSERT_TRUE(device.Enrol());
  auto first = device.StartAgent("approved");
  ASSERT_TRUE(device.directory.WaitConnected(device.uuid)) << device.Log();
  ASSERT_TRUE(device.WaitLog("Handle message 'deviceStatus' done")) << device.Log();
  const int pid = device.AgentPid();
  ASSERT_GT(pid, 0);
  const std::string log_before = device.Log();

  const auto out = device.folder.root() / "second.out";
  Subprocess second({FaultDevice::Binary("main/dedeza-zivodez")}, device.Env(), out.string());
  EXPECT_EQ(second.Wait(30s), 3) << ReadText(out);
  EXPECT_EQ(ReadText(out),
            "another agent is running on this data folder (pid " + std::to_string(pid) + ")\n");

  // The first agent is untouched: its log has nothing of the second, and
  // its one session goes on.
  const std::string log_after = device.Log();
  ASSERT_GE(log_after.size(), log_before.size());
  EXPECT_EQ(log_after.find("another agent"), std::string::npos) << log_after;
  EXPECT_EQ(
      device.LogCount(std::string("====== Start service: ") + utils::kAgentVersion + " ======"), 1)
      << log_after;
  EXPECT_EQ(Connections(device), 1);
  EXPECT_TRUE(device.AgentReportsConnected());
  EXPECT_EQ(FaultDevice::StopAgent(*first), 0);

  // Once the first has gone, an agent starts on the folder again.
  auto again = device.StartAgent("approved");
  EXPECT_TRUE(Eventually([&] { return Connections(device) == 2; }, 90s)) << device.Log();
  EXPECT_EQ(FaultDevice::StopAgent(*again), 0);
}

// The directory stops reading and answering on the device's session but
// keeps its socket open: the agent's pings go unanswered, it gives the
// session up after its dead limit, dials again and is served.
TEST(FleetFaultTest, AFrozenSessionIsNoticedAndRedialled) {
  FaultDevice device;
  ASSERT_TRUE(device.Enrol());
  WriteText(device.folder.Path("ws_ping_interval"), "1");
  WriteText(device.folder.Path("ws_dead_after"), "3");
  auto agent = device.StartAgent("approved");
  ASSERT_TRUE(device.directory.WaitConnected(device.uuid)) << device.Log();
  ASSERT_TRUE(device.WaitLog("Handle message 'deviceStatus' done")) << device.Log();

  // An idle session that answers its pings stays up past the dead limit:
  // five answered pings, a second of silence before each, outlast it.
  EXPECT_TRUE(Eventually(
      [&] { return device.directory.Device(device.uuid)["pings"].get<int64_t>() >= 5; }, 60s))
      << device.Log();
  EXPECT_EQ(Connections(device), 1) << device.Log();
  EXPECT_FALSE(device.LogHas("nothing received")) << device.Log();

  auto frozen = device.directory.Post("/v1/devices/" + device.uuid + "/freeze", Json::object());
  ASSERT_EQ(frozen.status, 202) << frozen.body;
  EXPECT_TRUE(device.WaitLog("websocket: nothing received for 3s, closing the connection", 90s))
      << device.Log();
  EXPECT_TRUE(Eventually(
      [&] {
        Json dev = device.directory.Device(device.uuid);
        return Connections(device) == 2 && dev["connected"] == true;
      },
      90s))
      << device.Log();
  EXPECT_TRUE(device.WaitLog("Conversation stop")) << device.Log();
  EXPECT_EQ(FaultDevice::StopAgent(*agent), 0);
}

}  // namespace
}  // namespace dz::fault
