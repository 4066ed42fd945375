// The test fake of the device signature's calls
// (lib/device_uuid/device_calls_windows.h): the system volume's disk extents
// and the Win32_DiskDrive rows, both of which Wine answers wrongly, come from
// memory; every other WMI query and device control goes to the real calls.
//
// In the test build of the agent the state comes from the JSON file
// <exe folder>\wine-fakes\device_uuid.json:
//   {"system_disk_extents": [0],
//    "disk_drives": [{"DeviceID": "\\\\.\\PHYSICALDRIVE0", "SerialNumber": "WD-1"}]}
// A missing file leaves the real calls in place.
//
// Test binaries only: never linked into a product executable.

#ifndef DZ_TESTS_SUPPORT_FAKES_DEVICE_UUID_FAKE_WINDOWS_H_
#define DZ_TESTS_SUPPORT_FAKES_DEVICE_UUID_FAKE_WINDOWS_H_

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace dz::testing {

struct FakeDiskDrive {
  std::string device_id;  // "\\.\PHYSICALDRIVE0"
  std::string serial;
};

struct DeviceUuidFakeState {
  // The disk numbers of the volume's extents, in order (every volume has the
  // same); empty: no extent.
  std::vector<uint32_t> disk_extents;
  // Not 0: the extents request fails with this error.
  DWORD extents_error = 0;
  std::vector<FakeDiskDrive> disk_drives;
};

// Installs the fake table with `state` until the object goes.
class ScopedDeviceUuidFake {
 public:
  explicit ScopedDeviceUuidFake(DeviceUuidFakeState state);
  ~ScopedDeviceUuidFake();
  ScopedDeviceUuidFake(const ScopedDeviceUuidFake&) = delete;
  ScopedDeviceUuidFake& operator=(const ScopedDeviceUuidFake&) = delete;
};

// Installs the fake for the rest of the process, with the state of a JSON
// text in the form above.
Status InstallDeviceUuidFakeFromJson(const std::string& json_text);

}  // namespace dz::testing

#endif  // DZ_TESTS_SUPPORT_FAKES_DEVICE_UUID_FAKE_WINDOWS_H_
