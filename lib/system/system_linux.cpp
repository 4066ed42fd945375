/*
 * Answers each system fact from files under the root directory where it can, and from direct calls
 * (statvfs, getifaddrs, an ioctl, gethostname) where it cannot. Small text helpers find a keyed
 * line, parse numbers and CPU lists, and check UUIDs; the Manager methods combine them and decide
 * which failures are errors and which only mean that a fact is unknown. Encryption and the volume
 * UUID both start from FindRootVolume, which maps the mount at "/" to its sysfs directory. No
 * state is kept between calls, so every call reads the machine afresh.
 */
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/types.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "lib/base/file.h"
#include "lib/system/sysfs_linux.h"
#include "lib/system/system.h"
#include "lib/system/system_log.h"

namespace dz::system {
namespace fs = std::filesystem;
namespace {

// FS_IOC_GETFSUUID (Linux 6.8) reads the file system's UUID without opening
// its block device; older headers lack it.
struct FsUuid2 {
  __u8 len;
  __u8 uuid[16];
};
// _IOR encodes the size of FsUuid2 (17 bytes) in the request number, so changing the struct would
// also change which ioctl is asked for.
constexpr unsigned long kFsIocGetFsUuid = _IOR(0x15, 0, FsUuid2);

// The value of the first "key<sep>value" line whose key (trimmed) is `key`.
std::optional<std::string> FindKeyedLine(const std::string& text, std::string_view key, char sep) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The line splits at its first separator, so a value may contain more of them: NAME="a=b"
    // gives the value "a=b", quotes included.
    size_t at = line.find(sep);
    if (at == std::string::npos) continue;
    if (TrimSpace(std::string_view(line).substr(0, at)) == key)
      return TrimSpace(line.substr(at + 1));
  }
  return std::nullopt;
}

Result<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return Fail(Error("empty number"));
  for (char c : text) {
    // The limit is tested before multiplying, so value * 10 + 9 cannot wrap. It is slightly
    // strict: the largest number accepted is 18446744073709551609, six below UINT64_MAX.
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
      return Fail(Errorf("invalid number '{}'", text));
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A kernel CPU list ("0-3,8,10-11").
std::optional<std::vector<uint32_t>> ParseCpuList(const std::string& text) {
  std::vector<uint32_t> cpus;
  std::istringstream parts(TrimSpace(text));
  for (std::string part; std::getline(parts, part, ',');) {
    size_t dash = part.find('-');
    // Without a dash substr takes the whole part, and `last` becomes a copy of `first`: "8" is the
    // range 8-8. "0-3,8,10-11" therefore yields seven CPUs.
    auto first = ParseUnsigned(part.substr(0, dash));
    auto last = dash == std::string::npos ? first : ParseUnsigned(part.substr(dash + 1));
    // The order test comes before the subtraction, which would wrap for a reversed range. The cap
    // keeps one bad range from filling memory; one malformed part rejects the whole list.
    if (!first || !last || *last < *first || *last - *first > 65535) return std::nullopt;
    for (uint64_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<uint32_t>(cpu));
  }
  return cpus;
}

// The online CPUs; without the "online" list, every cpuN directory.
std::vector<uint32_t> OnlineCpus(const fs::path& cpu_dir) {
  if (auto online = ReadAttribute(cpu_dir / "online")) {
    // An unreadable, malformed or empty list falls through to the directory scan.
    if (auto cpus = ParseCpuList(*online); cpus && !cpus->empty()) return *cpus;
  }
  std::vector<uint32_t> cpus;
  std::error_code ec;
  for (fs::directory_iterator it(cpu_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("cpu")) continue;
    // Siblings such as "cpufreq" and "cpuidle" also start with "cpu"; they drop out here because
    // the rest of the name is not a number.
    if (auto n = ParseUnsigned(std::string_view(name).substr(3))) {
      cpus.push_back(static_cast<uint32_t>(*n));
    }
  }
  // Directory iteration has no defined order.
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

// os-release values may be quoted and backslash-escaped, as in a shell.
std::string Unquote(const std::string& value) {
  if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
      value.back() != value.front()) {
    return value;
  }
  std::string out;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    // Only double quotes honour the backslash: "a\"b" becomes a"b, while single-quoted text is
    // copied as it is. The bound i + 2 keeps a backslash just before the closing quote as a plain
    // character, so the step never lands on that quote.
    if (value.front() == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

bool IsUuidText(std::string_view s) {
  // Shorter volume identifiers, such as FAT's "1234-ABCD", fail here and are not taken for a UUID.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (s[i] == '-')) return false;
    if (!hyphen && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return s.find_first_not_of("0-") != std::string_view::npos;  // all zero: no UUID
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The udev link <root>/dev/disk/by-uuid/<uuid> that points at `name`.
std::optional<std::string> UuidFromUdevLinks(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it(root / "dev/disk/by-uuid", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Each link has its own error code, so one unreadable link is skipped and does not end the
    // loop, which stops on `ec`.
    std::error_code link_ec;
    fs::path target = fs::read_symlink(it->path(), link_ec);
    std::string uuid = it->path().filename().string();
    // Only the last part of the link's target is compared, so "../../vda2" matches the kernel name
    // "vda2" without resolving the path.
    if (!link_ec && target.filename() == name && IsUuidText(uuid)) return Lower(uuid);
  }
  return std::nullopt;
}

Result<std::string> UuidFromFileSystem(const fs::path& root) {
  // The ioctl works on any open file of the file system; the root directory itself will do, and no
  // block device has to be opened.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", root.string(), errno));
  FsUuid2 answer{};
  answer.len = sizeof answer.uuid;
  int rc = ::ioctl(fd, kFsIocGetFsUuid, &answer);
  // close() may overwrite errno, so it is saved first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("FS_IOC_GETFSUUID", root.string(), err));
  // The format below needs exactly 16 bytes for its 8-4-4-4-12 layout, and a file system may
  // report another length.
  if (answer.len != 16) return Fail(Errorf("file system UUID of {} bytes", answer.len));
  const uint8_t* b = answer.uuid;
  std::string text = fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
  // The formatted text has the right length, hyphens and digits by construction, so the check can
  // fail only on an all-zero UUID.
  if (!IsUuidText(text)) return Fail(Error("the file system's UUID is all zero"));
  return text;
}

Result<std::vector<NetInterface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    Error err = SysError(errno);
    return Fail(Wrapf(err, "Failed to get Primary IP, {}", err));
  }
  // getifaddrs lists addresses family by family; regroup them per interface
  // in the system's interface order (the index).
  std::map<unsigned, NetInterface> by_index;
  // Every entry carries at most one address, so an interface with several appears several times;
  // the map gathers them under one index. Entries without an IP address still register the
  // interface, which then has an empty list.
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    unsigned index = ::if_nametoindex(ifa->ifa_name);
    NetInterface& iface = by_index[index];
    iface.name = ifa->ifa_name;
    iface.up = (ifa->ifa_flags & IFF_UP) != 0;
    if (ifa->ifa_addr == nullptr) continue;
    NetAddress addr;
    addr.has_prefix = ifa->ifa_netmask != nullptr;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      addr.ip.assign(bytes, bytes + 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      auto* bytes = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      addr.ip.assign(bytes, bytes + 16);
    } else {
      continue;
    }
    iface.addrs->push_back(std::move(addr));
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> interfaces;
  // The map iterates by ascending index, which sets the order in which SelectPrimaryIp tries the
  // interfaces.
  for (auto& [index, iface] : by_index) interfaces.push_back(std::move(iface));
  return interfaces;
}

}  // namespace

Result<cpuInfo> Manager::CpuInfo() const {
  fs::path root(root_);
  cpuInfo info;
  auto cpuinfo = ReadFileToString((root / "proc/cpuinfo").string());
  // A missing name costs only a warning, as the core counts below come from another source; only
  // an empty CPU list fails the call.
  if (!cpuinfo) {
    LOG_WARNING(Log(), "get model name: {}", cpuinfo.error());
  } else if (auto name = FindKeyedLine(*cpuinfo, "model name", ':')) {
    info.Name = *name;
  } else {
    LOG_WARNING(Log(), "get model name: {}", "not listed in /proc/cpuinfo");
  }

  fs::path cpu_dir = root / "sys/devices/system/cpu";
  std::vector<uint32_t> cpus = OnlineCpus(cpu_dir);
  if (cpus.empty()) return Fail(Error("no cpu info"));
  // The threads of one core share one sibling list, so distinct lists count
  // the physical cores. A CPU without topology counts as a core of its own.
  std::set<std::string> cores;
  for (uint32_t cpu : cpus) {
    fs::path topology = cpu_dir / fmt::format("cpu{}", cpu) / "topology";
    auto siblings = ReadAttribute(topology / "core_cpus_list");
    if (!siblings) siblings = ReadAttribute(topology / "thread_siblings_list");
    cores.insert(siblings ? *siblings : fmt::format("cpu{}", cpu));
  }
  info.LogicalCores = static_cast<uint32_t>(cpus.size());
  info.PhysicalCores = static_cast<uint32_t>(cores.size());
  return info;
}

Result<uint64_t> Manager::Memory() const {
  std::string path = (fs::path(root_) / "proc/meminfo").string();
  auto text = ReadFileToString(path);
  if (!text) {
    LOG_ERROR(Log(), "meminfo: {}", text.error());
    return Fail(text.error());
  }
  // "MemTotal:       24683548 kB"
  auto total = FindKeyedLine(*text, "MemTotal", ':');
  // Cuts off the unit: "24683548 kB" becomes "24683548". A missing line becomes an empty text,
  // which ParseUnsigned refuses, so both cases share the error below.
  std::string kib = total ? TrimSpace(total->substr(0, total->find(' '))) : "";
  auto value = ParseUnsigned(kib);
  if (!value) {
    Error err = Errorf("no MemTotal in '{}'", path);
    LOG_ERROR(Log(), "meminfo: {}", err);
    return Fail(err);
  }
  // The kernel's kB are units of 1024 bytes: 24683548 kB is 25275953152 bytes.
  return *value * 1024;
}

Result<osInfo> Manager::OsInfo() const {
  fs::path root(root_);
  auto text = ReadFileToString((root / "etc/os-release").string());
  if (!text) text = ReadFileToString((root / "usr/lib/os-release").string());
  if (!text) {
    LOG_ERROR(Log(), "OsInfo: no data");
    return osInfo{};
  }
  osInfo info;
  auto name = FindKeyedLine(*text, "PRETTY_NAME", '=');
  // Keys are compared whole, so "NAME" does not match the PRETTY_NAME line.
  if (!name) name = FindKeyedLine(*text, "NAME", '=');
  if (name) info.Name = Unquote(*name);
  if (auto version = FindKeyedLine(*text, "VERSION_ID", '=')) info.Version = Unquote(*version);
  return info;
}

Result<uint64_t> Manager::Uptime() const {
  std::string path = (fs::path(root_) / "proc/stat").string();
  auto text = ReadFileToString(path);
  if (!text) return Fail(text.error());
  // "btime 1797300699": the boot moment in seconds since 1970.
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("btime ")) continue;
    auto boot = ParseUnsigned(TrimSpace(line.substr(6)));
    // A malformed number does not end the search; the loop goes on and the error below covers it.
    if (boot) return *boot;
  }
  return Fail(Errorf("no boot time in '{}'", path));
}

Result<storageInfo> Manager::StorageInfo() const {
  struct statvfs st {};
  if (::statvfs(root_.c_str(), &st) != 0) return Fail(PathError("statvfs", root_, errno));
  storageInfo info;
  // Block counts are in units of f_frsize, not f_bsize. With 1000 blocks of 4096 bytes and 300
  // free, Total is 4096000 and Usage 2867200.
  info.Total = static_cast<int64_t>(st.f_blocks * st.f_frsize);
  info.Usage = static_cast<int64_t>((st.f_blocks - st.f_bfree) * st.f_frsize);
  return info;
}

Result<bool> Manager::IsDiskEncrypted() const {
  auto volume = FindRootVolume(root_);
  if (!volume) {
    // Only the sentinel means "nothing to encrypt"; an unreadable mountinfo, for example, stays an
    // error and is not reported as false.
    if (!Is(volume.error(), ErrNoRootBlockDevice())) return Fail(volume.error());
    LOG_INFO(Log(), "IsDiskEncrypted: no data");
    return false;
  }
  // dm-crypt mappings carry a device-mapper UUID "CRYPT-<type>-...", wherever
  // they sit in the stack (LVM on LUKS, LUKS on RAID, ...).
  for (const fs::path& device : DeviceStack(volume->sysfs_dir)) {
    // Devices that are not device-mapper mappings have no such attribute, so a failed read just
    // moves on to the next device.
    auto uuid = ReadAttribute(device / "dm/uuid");
    if (uuid && uuid->starts_with("CRYPT-")) return true;
  }
  return false;
}

Result<std::string> Manager::PrimaryIP() const {
  auto interfaces = ListInterfaces();
  if (!interfaces) {
    return Fail(Wrapf(interfaces.error(), "Failed to get Primary IP, {}", interfaces.error()));
  }
  return SelectPrimaryIp(*interfaces);
}

Result<hwIdInfo> Manager::HwIdInfo() const {
  fs::path tables = fs::path(root_) / "sys/firmware/dmi/tables";
  auto table = ReadFileToString((tables / "DMI").string());
  if (!table) {
    // Only a missing table counts as a machine without SMBIOS; a refused read, for example, is
    // passed on as an error.
    if (!Is(table.error(), ErrNotExist())) return Fail(table.error());
    LOG_INFO(Log(), "HwIdInfo: no SMBIOS table ({})", table.error());
    return hwIdInfo{};
  }
  auto entry = ReadFileToString((tables / "smbios_entry_point").string());
  // Once the table exists its entry point is required, because the version that ReadHwIdInfo is
  // given comes from there.
  if (!entry) return Fail(entry.error());
  auto version = smbios::ParseEntryPoint(*entry);
  if (!version) return Fail(version.error());
  return smbios::ReadHwIdInfo({*version, std::move(*table)});
}

Result<std::string> Manager::GetSystemVolumeUuid() const {
  auto volume = FindRootVolume(root_);
  // A failed lookup is not final: the ioctl needs only the root path, so it can still answer for a
  // root on no block device.
  if (volume) {
    if (auto uuid = UuidFromUdevLinks(root_, volume->name)) return *uuid;
  }
  auto uuid = UuidFromFileSystem(root_);
  if (uuid) return *uuid;
  // When both ways fail, the volume lookup's error is reported first, since it came earlier; the
  // ioctl's error is used only when the volume was found.
  Error cause = volume ? uuid.error() : volume.error();
  return Fail(Wrapf(cause, "Cannot find system volume '{}' ({})", root_, cause));
}

Result<std::string> Manager::Hostname() const {
  // One byte is held back from gethostname, so the text ends in a zero even if the name is cut
  // off.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Fail(SysError(errno));
  return std::string(name);
}

std::string Manager::Platform() const { return "Linux"; }

}  // namespace dz::system
