#include <ifaddrs.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>

#include "lib/base/file.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/device_uuid/device_uuid_log.h"
#include "lib/system/sysfs_linux.h"
#include "lib/utils/data_folder.h"
#include "lib/utils/machine.h"

namespace dz::device_uuid {
namespace fs = std::filesystem;
namespace {

// Link-layer addresses longer than this are not hardware addresses we know.
constexpr size_t kMaxHardwareAddress = 32;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// SCSI inquiry page 0x80: a 4-byte header whose last byte is the length of
// the serial number that follows, padded with spaces.
std::optional<std::string> SerialFromVpdPage(const std::string& page) {
  if (page.size() < 4) return std::nullopt;
  size_t length = std::min<size_t>(static_cast<uint8_t>(page[3]), page.size() - 4);
  std::string serial = page.substr(4, length);
  serial.erase(std::remove(serial.begin(), serial.end(), '\0'), serial.end());
  serial = system::TrimSpace(serial);
  if (serial.empty()) return std::nullopt;
  return serial;
}

// udev's record of the disk, <root>/run/udev/data/b<major>:<minor>.
std::optional<std::string> SerialFromUdev(const fs::path& root, const fs::path& disk) {
  auto number = system::ReadAttribute(disk / "dev");
  if (!number) return std::nullopt;
  auto record = ReadFileToString((root / "run/udev/data" / ("b" + *number)).string());
  if (!record) return std::nullopt;
  std::istringstream lines(*record);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("E:ID_SERIAL_SHORT=")) {
      std::string serial = system::TrimSpace(line.substr(18));
      if (!serial.empty()) return serial;
    }
  }
  return std::nullopt;
}

// The serial number the kernel publishes for `disk`, wherever its driver puts
// it: virtio-blk "serial", NVMe and MMC "device/serial", SCSI and SATA the
// inquiry page; udev's record for the rest (USB bridges and the like).
std::optional<std::string> DiskSerial(const fs::path& root, const fs::path& disk) {
  for (const char* attribute : {"serial", "device/serial"}) {
    if (auto serial = system::ReadAttribute(disk / attribute); serial && !serial->empty()) {
      return *serial;
    }
  }
  if (auto page = ReadFileToString((disk / "device/vpd_pg80").string())) {
    if (auto serial = SerialFromVpdPage(*page)) return serial;
  }
  return SerialFromUdev(root, disk);
}

}  // namespace

Result<std::string> GetBiosUuid() {
  fs::path path = fs::path(utils::SystemRoot()) / "sys/class/dmi/id/product_uuid";
  auto uuid = system::ReadAttribute(path);
  if (uuid && !uuid->empty()) return Lower(*uuid);
  if (!uuid && !Is(uuid.error(), ErrNotExist())) return Fail(uuid.error());
  // No DMI, or firmware without a usable UUID (the kernel leaves the file out
  // for all-00h and all-FFh): the installation's machine id stands in.
  LOG_DEBUG(Log(), "no firmware UUID, using the machine id");
  return utils::GetMachineGuid();
}

Result<std::string> GetSystemVolumeDiskUuid() {
  std::string root = utils::SystemRoot();
  auto volume = system::FindRootVolume(root);
  if (!volume) return Fail(volume.error());
  fs::path disk = system::WholeDisk(volume->sysfs_dir);
  if (auto serial = DiskSerial(root, disk)) return *serial;
  return Fail(Errorf("no serial number for disk /dev/{}", disk.filename().string()));
}

Result<std::vector<std::string>> GetMacAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(SysError(errno));
  // One AF_PACKET entry per interface, up or down; ordered by index as the
  // system numbers its interfaces.
  std::multimap<int, std::vector<uint8_t>> by_index;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    size_t length = std::min<size_t>(ll->sll_halen, kMaxHardwareAddress);
    by_index.emplace(ll->sll_ifindex, std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + length));
  }
  ::freeifaddrs(list);
  std::vector<std::vector<uint8_t>> addrs;
  for (auto& [index, addr] : by_index) addrs.push_back(std::move(addr));
  return HardwareAddressTexts(addrs);
}

}  // namespace dz::device_uuid
