// Channel names of the directory session. "deviceStatus", "deviceMetaKey" and
// "user" are used in both directions, with a request record going out and an
// answer record coming in.
//
// Thread safety: constants only.

#ifndef DZ_PROTOCOL_CHANNELS_H_
#define DZ_PROTOCOL_CHANNELS_H_

#include <string_view>

namespace dz::protocol {

// Both directions.
inline constexpr std::string_view kChannelDeviceStatus = "deviceStatus";
inline constexpr std::string_view kChannelDeviceMetaKey = "deviceMetaKey";
inline constexpr std::string_view kChannelUser = "user";

// Directory to agent.
inline constexpr std::string_view kChannelNotifyDevice = "notifyDevice";
inline constexpr std::string_view kChannelError = "error";
inline constexpr std::string_view kChannelDeviceUpgrade = "deviceUpgrade";
inline constexpr std::string_view kChannelCommand = "command";
inline constexpr std::string_view kChannelUserChangedEvent = "userChangedEvent";
inline constexpr std::string_view kChannelGroupChangedEvent = "groupChangedEvent";
inline constexpr std::string_view kChannelLicenseChanged = "licenseChanged";

// Agent to directory.
inline constexpr std::string_view kChannelSystemInfo = "systemInfo";
inline constexpr std::string_view kChannelSystemStatus = "systemStatus";
inline constexpr std::string_view kChannelLog = "log";
inline constexpr std::string_view kChannelDeviceLog = "deviceLog";

}  // namespace dz::protocol

#endif  // DZ_PROTOCOL_CHANNELS_H_
