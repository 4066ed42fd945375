// The calls of the Windows device signature that a test may replace. Wine
// answers both wrongly: Win32_DiskDrive writes its DeviceID otherwise than
// Windows ("\\.\PHYSICALDRIVE0"), and a volume's disk extents come back
// empty. Everything else (the firmware UUID's WMI row, the adapters) is
// real wherever the agent runs.
//
// The product uses the real table; only test binaries install another one
// (tests/support/fakes).
//
// Thread safety: set the table before the calls that use it run.

#ifndef DZ_DEVICE_UUID_DEVICE_CALLS_WINDOWS_H_
#define DZ_DEVICE_UUID_DEVICE_CALLS_WINDOWS_H_

#include <windows.h>

#include "lib/system/wmi_windows.h"

namespace dz::device_uuid {

struct DeviceCalls {
  // Win32_ComputerSystemProduct and Win32_DiskDrive.
  system::WmiQueryFn wmi_query;
  // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS on the system volume.
  BOOL(WINAPI* device_io_control)
  (HANDLE device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
   OVERLAPPED* overlapped);
};

// The real calls.
const DeviceCalls& RealDeviceCalls();
// The table in use: the real one unless a test set another.
const DeviceCalls& DeviceCallsInUse();
// nullptr restores the real table.
void SetDeviceCallsForTesting(const DeviceCalls* calls);

// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, and the answer's layout: a 32-bit
// extent count, four bytes of alignment, then 24-byte extents, each starting
// with its 32-bit disk number.
inline constexpr DWORD kIoctlVolumeGetVolumeDiskExtents = 0x560000;
inline constexpr DWORD kDiskExtentsBufferSize = 4096;
inline constexpr size_t kDiskExtentsHeader = 8;
inline constexpr size_t kDiskExtentSize = 24;

}  // namespace dz::device_uuid

#endif  // DZ_DEVICE_UUID_DEVICE_CALLS_WINDOWS_H_
