// The system facts on Windows: WMI for the operating system and the volume
// encryption, the registry and GetLogicalProcessorInformationEx for the
// processor, GlobalMemoryStatusEx, GetTickCount64, the volume walk,
// GetSystemFirmwareTable('RSMB') for the SMBIOS table, GetAdaptersAddresses.
// The root a Manager was made with is unused: Windows answers for the machine.

#include <winsock2.h>

#include <windows.h>

#include <ws2tcpip.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>

#include "lib/base/registry_windows.h"
#include "lib/base/utf16_windows.h"
#include "lib/system/machine_windows.h"
#include "lib/system/system.h"
#include "lib/system/system_calls_windows.h"
#include "lib/system/system_log.h"

namespace dz::system {
namespace {

// WMI can hang; the two queries here give up after this.
constexpr std::chrono::seconds kWmiLimit{60};
constexpr wchar_t kProcessorKey[] = L"Hardware\\Description\\System\\CentralProcessor\\0";
// A volume GUID path "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\" is
// 49 characters; the GUID starts at 11.
constexpr size_t kVolumeNameChars = 50;
// The prefix takes 11 characters, the GUID 36 and the closing brace and backslash 2, which makes
// 49; the buffer size above adds one for the terminating zero.
constexpr size_t kVolumeGuidPathLength = 49;
constexpr size_t kVolumeGuidAt = 11;
constexpr size_t kGuidLength = 36;
constexpr size_t kMountPointChars = 1024;
constexpr DWORD kRsmb = 0x52534D42;  // 'RSMB'

// Null stands for the real table. The pointer is not owned, so a table set here must outlive its
// use.
std::atomic<const SystemCalls*> g_calls{nullptr};

// Call this straight after the failed call: the next system call on the thread may overwrite the
// error code.
Error LastError() { return SysError(static_cast<int>(GetLastError())); }

// The first mount point of a volume ("C:\"), or nullopt (logged) when the
// volume's mount points cannot be read.
std::optional<std::wstring> FirstMountPoint(const std::wstring& volume) {
  std::vector<wchar_t> names(kMountPointChars, L'\0');
  DWORD length = 0;
  if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), names.data(),
                                        static_cast<DWORD>(names.size()), &length)) {
    LOG_ERROR(Log(), "getVolumeMountPoint '{}'", LastError());
    return std::nullopt;
  }
  // The buffer holds zero-terminated names one after another, and this constructor stops at the
  // first zero. A volume without mount points gives an empty string, not nullopt.
  return std::wstring(names.data());  // the list's first name
}

enum class Walk { kGoOn, kStop };

// Hands each volume name to `visit` until it says stop or the volumes run out.
Status WalkVolumes(const std::function<Walk(const std::wstring& volume)>& visit) {
  wchar_t name[kVolumeNameChars] = {};
  HANDLE find = FindFirstVolumeW(name, kVolumeNameChars);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // Finding no volume is an empty walk, not a failure, and there is no handle to close.
    if (err == ERROR_NO_MORE_FILES) return Ok();
    return Fail(SysError(static_cast<int>(err)));
  }
  Status result = Ok();
  for (;;) {
    // FindFirstVolumeW has already filled in the first name, so the visit comes before the search
    // for the next one.
    if (visit(name) == Walk::kStop) break;
    if (!FindNextVolumeW(find, name, kVolumeNameChars)) {
      DWORD err = GetLastError();
      // Running out of volumes is the normal end; any other code becomes the walk's result, after
      // the handle is closed.
      if (err != ERROR_NO_MORE_FILES) result = Fail(SysError(static_cast<int>(err)));
      break;
    }
  }
  FindVolumeClose(find);
  return result;
}

// The system volume's first mount point begins with the system drive: an
// exact, case-sensitive prefix, as the system writes its drive letters.
bool IsSystemVolume(const std::wstring& mount_point, const std::string& drive) {
  // "C:\" starts with "C:" and matches; a lower-case "c:" would not.
  return Narrow(mount_point).starts_with(drive);
}

Result<std::vector<NetInterface>> ListInterfaces() {
  auto adapters = ListAdapters();
  if (!adapters) return Fail(adapters.error());
  std::vector<NetInterface> interfaces;
  // Names and address bytes are copied out of the list, so the result does not depend on
  // `adapters` once this function returns.
  for (const IP_ADAPTER_ADDRESSES* a = adapters->first(); a; a = a->Next) {
    NetInterface iface;
    iface.name = a->FriendlyName ? Narrow(a->FriendlyName) : a->AdapterName;
    iface.up = a->OperStatus == IfOperStatusUp;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      NetAddress addr;  // unicast addresses are interface networks (address and prefix)
      if (sa->sa_family == AF_INET) {
        // sin_addr is in network byte order, so its bytes are already in the order in which they
        // are written.
        auto* bytes =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        addr.ip.assign(bytes, bytes + 4);
      } else if (sa->sa_family == AF_INET6) {
        auto* bytes =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        addr.ip.assign(bytes, bytes + 16);
      } else {
        // Other address families are dropped, but the adapter itself stays in the list.
        continue;
      }
      iface.addrs->push_back(std::move(addr));
    }
    interfaces.push_back(std::move(iface));
  }
  return interfaces;
}

}  // namespace

const SystemCalls& RealSystemCalls() {
  // A function-local static is built once, even with several threads, and its address stays valid
  // for the references handed out.
  static const SystemCalls real{&WmiQueryOnThisThread};
  return real;
}

const SystemCalls& SystemCallsInUse() {
  // One load serves both the test and the use, so a table changed in between cannot turn a checked
  // pointer into null.
  const SystemCalls* calls = g_calls.load();
  return calls ? *calls : RealSystemCalls();
}

void SetSystemCallsForTesting(const SystemCalls* calls) { g_calls.store(calls); }

Result<cpuInfo> Manager::CpuInfo() const {
  cpuInfo info;
  RegistryKey key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProcessorKey, 0, KEY_READ, &key.handle);
  // The name is optional: either failure leaves it empty with a warning, and the core count goes
  // on.
  if (rc != ERROR_SUCCESS) {
    LOG_WARNING(Log(), "open CentralProcessor: {}", SysError(static_cast<int>(rc)));
  } else if (auto name = ReadRegistryString(key.handle, L"ProcessorNameString"); !name) {
    LOG_WARNING(Log(), "get ProcessorNameString: {}", name.error());
  } else {
    info.Name = *name;
  }

  DWORD size = 0;
  // The call without a buffer is meant to fail and report the size needed. Success would mean
  // there is nothing to store, hence no processor.
  if (GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &size)) {
    return Fail(Error("no cpu info"));
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Fail(LastError());
  std::string records(size, '\0');
  if (!GetLogicalProcessorInformationEx(
          RelationProcessorCore,
          reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(records.data()), &size)) {
    return Fail(LastError());
  }
  // Cuts the buffer to what the second call wrote. Leftover zero bytes would otherwise look to
  // CountProcessorCores like a record of size 0 and fail the whole count.
  records.resize(std::min<size_t>(size, records.size()));
  auto cores = CountProcessorCores(records);
  if (!cores) return Fail(cores.error());
  info.PhysicalCores = cores->physical;
  info.LogicalCores = cores->logical;
  return info;
}

Result<uint64_t> Manager::Memory() const {
  MEMORYSTATUSEX status{};
  // The call checks dwLength to learn which structure it was given, and fails if it is not set.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) {
    Error err = LastError();
    LOG_ERROR(Log(), "GlobalMemoryStatusEx: {}", err);
    return Fail(err);
  }
  return status.ullTotalPhys;
}

Result<osInfo> Manager::OsInfo() const {
  // The query function comes from the table in use, so a test's replacement takes effect here.
  auto rows = RunWmiQuery(SystemCallsInUse().wmi_query, kWmiDefaultNamespace,
                          L"SELECT Caption, LastBootUpTime, Version, SystemDrive FROM "
                          L"Win32_OperatingSystem",
                          {L"Caption", L"LastBootUpTime", L"Version", L"SystemDrive"}, kWmiLimit);
  if (!rows) return Fail(rows.error());
  // A query that works but returns no row gives empty texts; only a failed query is an error.
  if (rows->empty()) {
    LOG_ERROR(Log(), "OsInfo: no data");
    return osInfo{};
  }
  return osInfo{(*rows)[0]["Caption"], (*rows)[0]["Version"]};
}

Result<uint64_t> Manager::Uptime() const {
  // GetTickCount64 exists on every Windows this agent runs on (Vista and
  // later) and cannot fail.
  auto since_boot = std::chrono::milliseconds(GetTickCount64());
  // Boot time is the present minus the time since boot: at 1700000600 s with 600000 ms elapsed it
  // is 1700000000. It follows the wall clock, so a clock change moves the result, and two calls
  // may differ by a second through rounding.
  auto boot = std::chrono::system_clock::now() - since_boot;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(boot.time_since_epoch()).count());
}

Result<storageInfo> Manager::StorageInfo() const {
  SystemDrive system = GetSystemDrive();
  if (system.error) return Fail(*system.error);
  storageInfo info;
  auto walked = WalkVolumes([&](const std::wstring& volume) {
    auto mount = FirstMountPoint(volume);
    // A volume whose mount points cannot be read is passed over like one that does not match, so
    // it cannot hide the system volume.
    if (!mount || !IsSystemVolume(*mount, system.drive)) return Walk::kGoOn;
    ULARGE_INTEGER total{}, total_free{};
    // The skipped second argument is the free space open to the caller, which a quota can reduce;
    // usage is worked out from all free bytes instead.
    if (!GetDiskFreeSpaceExW(mount->c_str(), nullptr, &total, &total_free)) {
      LOG_ERROR(Log(), "GetDiskFreeSpaceEx '{}'", LastError());
      return Walk::kGoOn;
    }
    info.Total = static_cast<int64_t>(total.QuadPart);
    info.Usage = static_cast<int64_t>(total.QuadPart - total_free.QuadPart);
    return Walk::kStop;
  });
  if (!walked) return Fail(walked.error());
  // If no volume matched, or the size of the matching one could not be read, both values are still
  // 0 and the call succeeds.
  return info;
}

Result<bool> Manager::IsDiskEncrypted() const {
  SystemDrive system = GetSystemDrive();
  if (system.error) return Fail(*system.error);
  // The drive goes into the query text between single quotes, so anything but a drive letter is
  // refused before the query is built.
  if (!IsDriveText(system.drive)) {
    return Fail(Errorf("system drive '{}' is not a drive letter", system.drive));
  }
  std::wstring wql = L"SELECT ProtectionStatus FROM Win32_EncryptableVolume WHERE DriveLetter = '" +
                     Widen(system.drive) + L"'";
  auto rows = RunWmiQuery(SystemCallsInUse().wmi_query, kWmiVolumeEncryptionNamespace, wql,
                          {L"ProtectionStatus"}, kWmiLimit);
  if (!rows) {
    // Editions without BitLocker have no such namespace: nothing encrypts.
    if (Is(rows.error(), ErrWmiInvalidNamespace())) return false;
    return Fail(rows.error());
  }
  if (rows->empty()) {
    LOG_INFO(Log(), "IsDiskEncrypted: no data");
    return false;
  }
  // The value arrives as text. 1 means protection is on; 0 (off) and 2 (unknown) both give false.
  return (*rows)[0]["ProtectionStatus"] == "1";
}

Result<std::string> Manager::PrimaryIP() const {
  auto interfaces = ListInterfaces();
  if (!interfaces) {
    Error inner = Wrapf(interfaces.error(), "Failed to get Primary IP, {}", interfaces.error());
    return Fail(Wrapf(inner, "Failed to get Primary IP, {}", inner));
  }
  return SelectPrimaryIp(*interfaces);
}

Result<hwIdInfo> Manager::HwIdInfo() const {
  UINT size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  // The first call only asks for the size and returns 0 on failure. The raw data opens with an
  // 8-byte header, so a smaller size cannot hold a table.
  if (size < 8) return Fail(Errorf("GetSystemFirmwareTable dry run: {}", LastError()));
  std::string table(size, '\0');
  UINT written = GetSystemFirmwareTable(kRsmb, 0, table.data(), size);
  // A result larger than the buffer is the size now needed, as when the table grew between the
  // calls, and nothing usable was copied.
  if (written > size) {
    return Fail(Errorf("GetSystemFirmwareTable: buffer too small({} > {})", written, size));
  }
  // Keeps only the bytes written, so the parser sees no padding; a second call that returned 0
  // leaves it an empty text.
  table.resize(written);
  auto raw = smbios::ParseRawSmbiosData(table);
  if (!raw) return Fail(raw.error());
  return smbios::ReadHwIdInfo(*raw);
}

Result<std::string> Manager::GetSystemVolumeUuid() const {
  SystemDrive system = GetSystemDrive();
  if (system.error) return Fail(*system.error);
  // Stays empty until a matching volume is found, which is how the end of the function tells "not
  // found" from success.
  std::string uuid;
  auto walked = WalkVolumes([&](const std::wstring& volume) {
    auto mount = FirstMountPoint(volume);
    if (!mount || !IsSystemVolume(*mount, system.drive)) return Walk::kGoOn;
    // Ensures that characters 11 to 46, the GUID without its braces, exist before they are cut
    // out. A shorter name is logged and the walk continues.
    if (volume.size() < kVolumeGuidPathLength) {
      LOG_ERROR(Log(), "DeviceID length is not 49 '{}'", Narrow(volume));
      return Walk::kGoOn;
    }
    uuid = Narrow(volume.substr(kVolumeGuidAt, kGuidLength));
    return Walk::kStop;
  });
  if (!walked) return Fail(Wrapf(walked.error(), "enumVolume '{}'", walked.error()));
  if (uuid.empty()) return Fail(Errorf("Cannot find system volume '{}'", system.drive));
  return uuid;
}

Result<std::string> Manager::Hostname() const {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  // The first call reports the size with the terminating zero, 6 for "host1"; a size still 0 means
  // that it failed outright.
  if (size == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return Fail(LastError());
  }
  // On success the second call sets the size without the terminating zero, 5 for "host1", so this
  // drops the extra character from the string.
  name.resize(size);
  return Narrow(name);
}

std::string Manager::Platform() const { return "Windows"; }

}  // namespace dz::system
