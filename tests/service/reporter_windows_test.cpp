// The system records the Windows agent reports, from the real calls: every
// field filled (under Wine too, whose SMBIOS, WMI and adapters are real). The
// serial number is the firmware's, which may have none: Wine builds its
// SMBIOS table from the host's DMI, and a host without DMI gives no serial.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/service/reporter.h"
#include "lib/system/system.h"
#include "tests/support/temp_dir.h"

namespace dz::service {
namespace {

struct Sent {
  std::string channel;
  OrderedJson payload;
};

TEST(ReporterWindows, TheSystemInformationRecordHasEveryFieldFilled) {
  testing::ScratchDataFolder data;
  std::vector<Sent> sent;
  auto send = [&](std::string_view channel, const OrderedJson& payload) {
    sent.push_back({std::string(channel), payload});
    return Ok();
  };
  ASSERT_TRUE(ReportSystemInfo(send));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "systemInfo");
  const OrderedJson& info = sent[0].payload;
  EXPECT_EQ(info["platform"], "Windows");
  EXPECT_EQ(info["arch"], "amd64");
  for (const char* key :
       {"hostname", "agentVersion", "agentApiVersion", "cpuBrand", "uuid", "os", "osVersion"}) {
    ASSERT_TRUE(info.contains(key)) << key;
    EXPECT_FALSE(info[key].get<std::string>().empty()) << key << " in " << info.dump();
  }
  for (const char* key : {"cpuPhysicalCores", "cpuLogicalCores", "memory"}) {
    EXPECT_GT(info[key].get<int64_t>(), 0) << key << " in " << info.dump();
  }
  auto firmware = system::Manager().HwIdInfo();
  ASSERT_TRUE(firmware) << firmware.error().message();
  EXPECT_EQ(info["serialNumber"], firmware->SN);
  EXPECT_EQ(info["uuid"], firmware->Uuid);
  EXPECT_GE(info["cpuLogicalCores"].get<int64_t>(), info["cpuPhysicalCores"].get<int64_t>());
}

TEST(ReporterWindows, TheSystemStatusRecordHasEveryFieldFilled) {
  testing::ScratchDataFolder data;
  std::vector<Sent> sent;
  auto send = [&](std::string_view channel, const OrderedJson& payload) {
    sent.push_back({std::string(channel), payload});
    return Ok();
  };
  auto queued = ReportSystemStatus(send);
  ASSERT_TRUE(queued) << queued.error().message();
  ASSERT_EQ(sent.size(), 1u);
  const OrderedJson& status = sent[0].payload;
  EXPECT_GT(status["uptime"].get<int64_t>(), 0) << status.dump();
  EXPECT_GT(status["storageTotal"].get<int64_t>(), 0) << status.dump();
  EXPECT_GT(status["storageUsage"].get<int64_t>(), 0) << status.dump();
  EXPECT_TRUE(status["diskEncrypted"].is_boolean()) << status.dump();
  EXPECT_TRUE(status.contains("primaryIp")) << status.dump();
}

}  // namespace
}  // namespace dz::service
