// System facts: processor, memory, operating system, boot time, system volume,
// disk encryption, primary IPv4 address, firmware identifiers, host name.
//
// Manager is a read-only view of the machine rooted at a directory: "/" in
// production, a fixture tree in tests (see utils::SystemRoot()). On Linux the
// facts come from:
//   CpuInfo              <root>/proc/cpuinfo ("model name") and the topology
//                        under <root>/sys/devices/system/cpu (online CPUs;
//                        one physical core per distinct core_cpus_list)
//   Memory               <root>/proc/meminfo (MemTotal)
//   OsInfo               <root>/etc/os-release, else <root>/usr/lib/os-release
//                        (PRETTY_NAME, VERSION_ID)
//   Uptime               <root>/proc/stat (btime)
//   StorageInfo          statvfs of <root>
//   IsDiskEncrypted      the block devices under the root file system: true when
//                        one of them is a dm-crypt mapping
//   PrimaryIP            getifaddrs (the live interfaces, not the root)
//   HwIdInfo             <root>/sys/firmware/dmi/tables/{smbios_entry_point,DMI}
//   GetSystemVolumeUuid  the root file system's UUID: <root>/dev/disk/by-uuid,
//                        else the file system's own answer (FS_IOC_GETFSUUID)
//   Hostname             gethostname
//
// Thread safety: a Manager is immutable; every operation may run on any thread.

#ifndef DZ_SYSTEM_SYSTEM_H_
#define DZ_SYSTEM_SYSTEM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/system/smbios.h"

namespace dz::system {

struct cpuInfo {
  std::string Name;
  uint32_t PhysicalCores = 0;
  uint32_t LogicalCores = 0;
};

struct osInfo {
  std::string Name;
  std::string Version;
};

// Bytes of the system volume.
struct storageInfo {
  int64_t Total = 0;
  int64_t Usage = 0;
};

class Manager {
 public:
  // Reads the machine under `root` (utils::SystemRoot() by default).
  Manager();
  explicit Manager(std::string root);

  const std::string& root() const { return root_; }

  // The processor's name (empty, with a warning logged, when unknown) and its
  // physical and logical cores. "no cpu info" when no processor is listed.
  Result<cpuInfo> CpuInfo() const;
  // Total physical memory in bytes.
  Result<uint64_t> Memory() const;
  // The distribution's name and version; empty texts (logged "OsInfo: no
  // data") when the system does not describe itself.
  Result<osInfo> OsInfo() const;
  // The moment of the last boot, whole seconds since 1970-01-01 UTC.
  Result<uint64_t> Uptime() const;
  // Size of the system volume and the bytes in use (size minus all free bytes,
  // the reserved ones included).
  Result<storageInfo> StorageInfo() const;
  // Whether the system volume sits on an encrypted block device. A root file
  // system on no block device at all is not encrypted (logged at info level).
  Result<bool> IsDiskEncrypted() const;
  // The first IPv4 address of the first interface that is up, in the order the
  // system lists them. "No valid net address" when there is none.
  Result<std::string> PrimaryIP() const;
  // The firmware's system serial number and UUID. A machine without an SMBIOS
  // table (most virtual machines and ARM boards) gives two empty texts.
  Result<hwIdInfo> HwIdInfo() const;
  // The system volume's identifier: 36 characters, lower case. An all-zero UUID
  // identifies nothing and counts as none: "Cannot find system volume '<root>'".
  Result<std::string> GetSystemVolumeUuid() const;
  Result<std::string> Hostname() const;
  // The platform's name: "Linux" or "Windows".
  std::string Platform() const;

 private:
  std::string root_;
};

// Cores counted from the processor-core records of Windows'
// GetLogicalProcessorInformationEx: each record is a 32-bit relationship kind
// and a 32-bit size; a core record (kind 0) holds a 16-bit group count at byte
// 30 and that many 16-byte group affinities from byte 32, each starting with a
// 64-bit mask of the core's logical processors. Records of other kinds are
// skipped. Fails "zero info size" on a record of size 0, and on a record that
// runs past the end.
struct CoreCount {
  uint32_t physical = 0;
  uint32_t logical = 0;
};
Result<CoreCount> CountProcessorCores(std::string_view records);

// One network interface as the platform lists it, for PrimaryIP.
struct NetAddress {
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  bool has_prefix = true;   // an interface network (address and mask), not a bare IP
};
struct NetInterface {
  std::string name;
  bool up = false;
  Result<std::vector<NetAddress>> addrs = std::vector<NetAddress>{};
};

// The primary-address rule: the first address, in interface order, of an
// interface that is up, that has a prefix, is IPv4 (or IPv4-mapped) and is not
// loopback; as dotted decimal. A failed address listing is logged and skipped.
Result<std::string> SelectPrimaryIp(const std::vector<NetInterface>& interfaces);

}  // namespace dz::system

#endif  // DZ_SYSTEM_SYSTEM_H_
