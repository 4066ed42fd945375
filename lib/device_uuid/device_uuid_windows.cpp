// The Windows hardware identifiers (the firmware UUID, the system disk's
// serial, the adapters' addresses) are not built yet: each fails naming
// that gap, so no fingerprint is made of what is missing.

#include "lib/base/not_built_windows.h"
#include "lib/device_uuid/device_uuid.h"

namespace dz::device_uuid {
namespace {

constexpr std::string_view kGap = "hardware identifiers (firmware UUID, disk serial, adapters)";

}  // namespace

Result<std::string> GetBiosUuid() { return Fail(NotBuiltForWindows(kGap)); }
Result<std::string> GetSystemVolumeDiskUuid() { return Fail(NotBuiltForWindows(kGap)); }
Result<std::vector<std::string>> GetMacAddrs() { return Fail(NotBuiltForWindows(kGap)); }

}  // namespace dz::device_uuid
