// The hardware identifiers on Windows: the firmware UUID from WMI's
// Win32_ComputerSystemProduct, the serial of the disk under the system volume
// (its disk extents, then Win32_DiskDrive), the adapters' hardware addresses.

#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "lib/base/utf16_windows.h"
#include "lib/device_uuid/device_calls_windows.h"
#include "lib/device_uuid/device_uuid.h"
#include "lib/device_uuid/device_uuid_log.h"
#include "lib/system/machine_windows.h"

namespace dz::device_uuid {
namespace {

// Null stands for the real system calls. The pointer is not owned, so a table set here has to
// outlive its use.
std::atomic<const DeviceCalls*> g_calls{nullptr};

// Owns one handle and closes it on every way out of a scope. Copying is deleted because two owners
// would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so that is the value with
    // nothing to close.
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// Reads four bytes as a little-endian number, whatever the alignment of `p`: the bytes 02 01 00 00
// give 0x0102, or 258. Each byte is widened to unsigned before its shift, so a high last byte
// never reaches the sign bit of an int.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The disk number of the volume's first extent.
Result<uint32_t> FirstDiskNumber(const std::string& volume_path) {
  // Access 0 asks for neither reading nor writing, which is enough to query the device. Both
  // sharing flags are needed because a mounted volume is already open elsewhere.
  Handle volume(CreateFileW(Widen(volume_path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr));
  if (volume.get() == INVALID_HANDLE_VALUE) {
    return Fail(PathError("open", volume_path, static_cast<int>(GetLastError())));
  }
  std::vector<uint8_t> extents(kDiskExtentsBufferSize);
  DWORD returned = 0;
  if (!DeviceCallsInUse().device_io_control(volume.get(), kIoctlVolumeGetVolumeDiskExtents, nullptr,
                                            0, extents.data(), kDiskExtentsBufferSize, &returned,
                                            nullptr)) {
    // The error code is read while `volume` is still open; its destructor runs after the result is
    // built, so CloseHandle cannot overwrite the code.
    return Fail(PathError("IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS", volume_path,
                          static_cast<int>(GetLastError())));
  }
  // A volume on no disk (or a system that reports none) cannot name the
  // disk whose serial fingerprints the machine.
  if (returned < kDiskExtentsHeader + kDiskExtentSize || U32(extents.data()) == 0) {
    return Fail(Errorf("no disk extent for volume '{}'", volume_path));
  }
  // The disk number is the first field of an extent, so it sits right behind the header. The size
  // check above ensures that these bytes were filled in.
  return U32(extents.data() + kDiskExtentsHeader);
}

}  // namespace

const DeviceCalls& RealDeviceCalls() {
  static const DeviceCalls real{&system::WmiQueryOnThisThread, &::DeviceIoControl};
  return real;
}

const DeviceCalls& DeviceCallsInUse() {
  // Loaded once, so the null test and the dereference see the same table even if another thread
  // stores a new one in between.
  const DeviceCalls* calls = g_calls.load();
  return calls ? *calls : RealDeviceCalls();
}

// Passing null brings the real calls back.
void SetDeviceCallsForTesting(const DeviceCalls* calls) { g_calls.store(calls); }

// Takes the UUID from the first row. A failed query or an empty answer goes back to the caller as
// an error; no other identifier is tried.
Result<std::string> GetBiosUuid() {
  auto rows = system::RunWmiQuery(
      DeviceCallsInUse().wmi_query, system::kWmiDefaultNamespace,
      L"SELECT Caption, Description, IdentifyingNumber, Name, SKUNumber, Vendor, Version, UUID "
      L"FROM Win32_ComputerSystemProduct",
      {L"Caption", L"Description", L"IdentifyingNumber", L"Name", L"SKUNumber", L"Vendor",
       L"Version", L"UUID"});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error("Wmi query Win32_ComputerSystemProduct return empty array"));
  std::string uuid = (*rows)[0]["UUID"];
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return uuid;
}

Result<std::string> GetSystemVolumeDiskUuid() {
  // The Windows directory names the system drive; the environment's
  // SYSTEMROOT says the same on a healthy machine but is the caller's to set.
  system::SystemDrive system = system::GetSystemDrive();
  if (system.error) return Fail(*system.error);
  if (!system::IsDriveText(system.drive)) {
    return Fail(Errorf("system drive '{}' is not a drive letter", system.drive));
  }
  // For a drive "C:" this gives \\?\C: without a trailing backslash, which opens the volume
  // itself; with one it would name the root directory.
  auto disk = FirstDiskNumber("\\\\?\\" + system.drive);
  if (!disk) return Fail(disk.error());
  // Disk 0 becomes \\.\PHYSICALDRIVE0, the form WMI uses for DeviceID. The comparison below is
  // exact, so the upper case matters.
  std::string device = fmt::format("\\\\.\\PHYSICALDRIVE{}", *disk);

  auto rows = system::RunWmiQuery(
      DeviceCallsInUse().wmi_query, system::kWmiDefaultNamespace,
      L"SELECT Caption, DeviceID, Model, Partitions, Size, SerialNumber FROM Win32_DiskDrive",
      {L"Caption", L"DeviceID", L"Model", L"Partitions", L"Size", L"SerialNumber"});
  if (!rows) return Fail(rows.error());
  for (system::WmiRow& row : *rows) {
    if (row["DeviceID"] == device) return row["SerialNumber"];
  }
  return Fail(Errorf("Cannot find disk {}", device));
}

Result<std::vector<std::string>> GetMacAddrs() {
  auto adapters = system::ListAdapters();
  if (!adapters) return Fail(adapters.error());
  std::vector<std::vector<uint8_t>> addrs;
  for (const IP_ADAPTER_ADDRESSES* a = adapters->first(); a; a = a->Next) {
    // Capped at the size of the PhysicalAddress array, so the copy below cannot run past it.
    size_t length = std::min<size_t>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    // Adapters without a hardware address, such as the loopback, would otherwise add an empty
    // entry.
    if (length == 0) continue;
    addrs.emplace_back(a->PhysicalAddress, a->PhysicalAddress + length);
  }
  return HardwareAddressTexts(addrs);
}

}  // namespace dz::device_uuid
