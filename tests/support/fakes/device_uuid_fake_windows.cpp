/*
 * Answers two queries from one in-memory state, the disk numbers behind a volume and the rows of
 * Win32_DiskDrive, and forwards other requests to the real call table. An installer first stores
 * the state under g_mu and then makes kFakeCalls the active table, so the first faked call already
 * sees that state. Both fake functions hold the same mutex while they read it.
 * ScopedDeviceUuidFake withdraws the table when it is destroyed, while the JSON installer leaves
 * it in place.
 */
#include "tests/support/fakes/device_uuid_fake_windows.h"

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "lib/device_uuid/device_calls_windows.h"

namespace dz::testing {
namespace {

// Marks every binary that carries a fake (the product check looks for it).
constexpr char kFakeMarker[] = "dz-test-fake";

std::mutex g_mu;
// Built on first use: the test agent installs its fakes from a static
// initializer, which may run before this file's own.
DeviceUuidFakeState& TheState() {
  static DeviceUuidFakeState* state = new DeviceUuidFakeState();
  return *state;
}

void Put32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

BOOL WINAPI FakeDeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out,
                                DWORD out_size, DWORD* returned, OVERLAPPED* overlapped) {
  using namespace device_uuid;
  if (code != kIoctlVolumeGetVolumeDiskExtents) {
    return RealDeviceCalls().device_io_control(device, code, in, in_size, out, out_size, returned,
                                               overlapped);
  }
  std::lock_guard lock(g_mu);
  // A configured error wins over configured extents and leaves the output buffer untouched.
  if (TheState().extents_error != 0) {
    SetLastError(TheState().extents_error);
    return FALSE;
  }
  // Windows' layout: the count, four bytes of alignment, 24-byte extents
  // (disk number, alignment, starting offset, length). A buffer too small
  // for them all gets the count and ERROR_MORE_DATA.
  size_t count = TheState().disk_extents.size();
  // Room for one extent is required even when there are none, as the Windows structure ends in a
  // one-element array. With an 8-byte header and 24-byte extents, zero or one disk needs 32 bytes
  // and two need 56; a 32-byte buffer for two disks gets the count 2, a returned size of 8 and
  // ERROR_MORE_DATA.
  size_t need = kDiskExtentsHeader + std::max<size_t>(count, 1) * kDiskExtentSize;
  if (out_size < kDiskExtentsHeader) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* bytes = static_cast<uint8_t*>(out);
  // Leaves the starting offset and length of each extent at 0; only the disk numbers are filled in
  // below.
  std::memset(bytes, 0, std::min<size_t>(out_size, need));
  Put32(bytes, static_cast<uint32_t>(count));
  if (out_size < need) {
    *returned = static_cast<DWORD>(kDiskExtentsHeader);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  for (size_t i = 0; i < count; ++i) {
    Put32(bytes + kDiskExtentsHeader + i * kDiskExtentSize, TheState().disk_extents[i]);
  }
  *returned = static_cast<DWORD>(need);
  return TRUE;
}

HRESULT FakeWmiQuery(const wchar_t* name_space, const wchar_t* wql,
                     const std::vector<std::wstring>& properties, system::WmiRows* rows) {
  // The match is on the exact text, letter case included, so a query spelt otherwise goes to the
  // real WMI.
  if (std::wstring_view(wql).find(L"FROM Win32_DiskDrive") == std::wstring_view::npos) {
    return device_uuid::RealDeviceCalls().wmi_query(name_space, wql, properties, rows);
  }
  std::lock_guard lock(g_mu);
  for (const FakeDiskDrive& drive : TheState().disk_drives) {
    system::WmiRow row;
    for (const std::wstring& name : properties) {
      if (name == L"DeviceID")
        row["DeviceID"] = drive.device_id;
      else if (name == L"SerialNumber")
        row["SerialNumber"] = drive.serial;
      else if (name == L"Caption" || name == L"Model")
        row[std::string(name.begin(), name.end())] = kFakeMarker;
      else
        row[std::string(name.begin(), name.end())] = "";
    }
    rows->push_back(std::move(row));
  }
  return S_OK;
}

const device_uuid::DeviceCalls kFakeCalls{&FakeWmiQuery, &FakeDeviceIoControl};

void SetState(DeviceUuidFakeState state) {
  std::lock_guard lock(g_mu);
  TheState() = std::move(state);
}

}  // namespace

ScopedDeviceUuidFake::ScopedDeviceUuidFake(DeviceUuidFakeState state) {
  SetState(std::move(state));
  device_uuid::SetDeviceCallsForTesting(&kFakeCalls);
}

ScopedDeviceUuidFake::~ScopedDeviceUuidFake() { device_uuid::SetDeviceCallsForTesting(nullptr); }

Status InstallDeviceUuidFakeFromJson(const std::string& json_text) {
  auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (!json.is_object()) {
    return Fail(Errorf("{}: device_uuid fake state is not a JSON object", kFakeMarker));
  }
  // Filled aside and stored only after the whole text was read, so a failure leaves the earlier
  // state and table alone.
  DeviceUuidFakeState state;
  try {
    if (json.contains("system_disk_extents")) {
      state.disk_extents = json["system_disk_extents"].get<std::vector<uint32_t>>();
    }
    if (json.contains("disk_drives")) {
      for (auto& drive : json["disk_drives"]) {
        // at throws when either key is missing, which the handler below turns into a failure.
        state.disk_drives.push_back(
            {drive.at("DeviceID").get<std::string>(), drive.at("SerialNumber").get<std::string>()});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("{}: device_uuid fake state: {}", kFakeMarker, e.what()));
  }
  SetState(std::move(state));
  device_uuid::SetDeviceCallsForTesting(&kFakeCalls);
  return Ok();
}

}  // namespace dz::testing
