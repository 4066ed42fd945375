// The Windows system facts (WMI rows, the SMBIOS table from
// GetSystemFirmwareTable, the system volume, the network adapters) are not
// built yet: every fact fails naming that gap.

#include "lib/base/not_built_windows.h"
#include "lib/system/system.h"

namespace dz::system {
namespace {

constexpr std::string_view kGap = "system facts (WMI, SMBIOS, volumes, network adapters)";

}  // namespace

Result<cpuInfo> Manager::CpuInfo() const { return Fail(NotBuiltForWindows(kGap)); }
Result<uint64_t> Manager::Memory() const { return Fail(NotBuiltForWindows(kGap)); }
Result<osInfo> Manager::OsInfo() const { return Fail(NotBuiltForWindows(kGap)); }
Result<uint64_t> Manager::Uptime() const { return Fail(NotBuiltForWindows(kGap)); }
Result<storageInfo> Manager::StorageInfo() const { return Fail(NotBuiltForWindows(kGap)); }
Result<bool> Manager::IsDiskEncrypted() const { return Fail(NotBuiltForWindows(kGap)); }
Result<std::string> Manager::PrimaryIP() const { return Fail(NotBuiltForWindows(kGap)); }
Result<hwIdInfo> Manager::HwIdInfo() const { return Fail(NotBuiltForWindows(kGap)); }
Result<std::string> Manager::GetSystemVolumeUuid() const { return Fail(NotBuiltForWindows(kGap)); }
Result<std::string> Manager::Hostname() const { return Fail(NotBuiltForWindows(kGap)); }
std::string Manager::Platform() const { return "Windows"; }

}  // namespace dz::system
