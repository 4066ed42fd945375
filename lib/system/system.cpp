#include "lib/system/system.h"

#include <algorithm>

#include "lib/system/system_log.h"
#include "lib/utils/data_folder.h"

namespace dz::system {

DZ_COMPONENT_LOGGER(Log, "lib_system")

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The four IPv4 bytes of `ip`, or nullptr when it is not an IPv4 address.
const uint8_t* Ipv4Bytes(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip.data();
  if (ip.size() == 16 &&
      std::equal(std::begin(kV4MappedPrefix), std::end(kV4MappedPrefix), ip.begin())) {
    return ip.data() + 12;
  }
  return nullptr;
}

}  // namespace

Manager::Manager() : root_(utils::SystemRoot()) {}
Manager::Manager(std::string root) : root_(std::move(root)) {}

Result<std::string> SelectPrimaryIp(const std::vector<NetInterface>& interfaces) {
  for (const NetInterface& iface : interfaces) {
    if (!iface.up) continue;
    if (!iface.addrs) {
      LOG_WARNING(Log(), "unable to enum addrs of {}", iface.name);
      continue;
    }
    for (const NetAddress& addr : *iface.addrs) {
      if (!addr.has_prefix) continue;
      const uint8_t* v4 = Ipv4Bytes(addr.ip);
      if (v4 == nullptr || v4[0] == 127) continue;  // IPv6, or loopback (127.0.0.0/8)
      return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    }
  }
  return Fail(Error("No valid net address"));
}

}  // namespace dz::system
