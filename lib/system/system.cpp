/*
 * Holds the platform-neutral half of the system facts: nothing here calls the operating system
 * apart from choosing the default root. The platform code gathers raw data first, then hands it
 * over: Windows passes its processor records to the core counter, and both platforms pass their
 * interface list to the address rule. Both functions work on their arguments alone, so hand-made
 * input can exercise them.
 */
#include "lib/system/system.h"
#include "lib/logger/components.h"

#include <algorithm>
#include <bit>

#include "lib/system/system_log.h"
#include "lib/utils/data_folder.h"

namespace dz::system {

DZ_PACKAGE_LOGGER(Log, "lib_system")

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

Result<CoreCount> CountProcessorCores(std::string_view records) {
  constexpr size_t kHeader = 8;         // relationship kind, size
  constexpr size_t kGroupCountAt = 30;  // WORD GroupCount of PROCESSOR_RELATIONSHIP
  constexpr size_t kGroupsAt = 32;      // GROUP_AFFINITY[GroupCount]
  constexpr size_t kGroupSize = 16;     // KAFFINITY Mask, WORD Group, WORD Reserved[3]
  constexpr uint32_t kRelationProcessorCore = 0;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(static_cast<uint8_t>(records[at + i])) << (8 * i);
    return v;
  };
  CoreCount count;
  for (size_t at = 0; at + kHeader <= records.size();) {
    uint32_t kind = u32(at);
    uint32_t size = u32(at + 4);
    // A zero size would leave `at` where it is and the loop would never end.
    if (size == 0) return Fail(Error("zero info size"));
    // Subtracting, not adding, avoids overflow; the loop condition keeps `at` within the records.
    if (size > records.size() - at)
      return Fail(Errorf("processor record of {} bytes runs past the end", size));
    std::string_view record = records.substr(at, size);
    at += size;
    if (kind != kRelationProcessorCore) continue;
    ++count.physical;
    if (record.size() < kGroupsAt) continue;
    size_t groups = static_cast<uint8_t>(record[kGroupCountAt]) |
                    static_cast<size_t>(static_cast<uint8_t>(record[kGroupCountAt + 1])) << 8;
    // The record's own length also bounds the loop: 48 bytes hold one group, even if the count
    // says 2.
    for (size_t g = 0; g < groups && kGroupsAt + (g + 1) * kGroupSize <= record.size(); ++g) {
      uint64_t mask = 0;
      for (size_t i = 0; i < 8; ++i) {
        mask |= static_cast<uint64_t>(static_cast<uint8_t>(record[kGroupsAt + g * kGroupSize + i]))
                << (8 * i);
      }
      // One bit per logical processor: mask 0x3 is a core with two threads and adds 2.
      count.logical += static_cast<uint32_t>(std::popcount(mask));
    }
  }
  return count;
}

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
