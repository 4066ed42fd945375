/*
 * Looks up the Windows system drive, logging a failure and returning it beside the default drive,
 * and snapshots the network adapters into a buffer that the returned list owns.
 */
#include "lib/system/machine_windows.h"

#include <cctype>

#include "lib/base/utf16_windows.h"
#include "lib/system/system_log.h"

namespace dz::system {

SystemDrive GetSystemDrive() {
  wchar_t dir[MAX_PATH + 1] = {};
  // On success this is the length without the terminator, but for a buffer that is too small it is
  // the size needed. A value above MAX_PATH therefore means that dir holds no usable path.
  UINT n = GetSystemWindowsDirectoryW(dir, MAX_PATH + 1);
  SystemDrive out;
  if (n == 0) {
    out.error = SysError(static_cast<int>(GetLastError()));
  } else if (n > MAX_PATH) {
    out.error = Errorf("Windows directory of {} characters", n);
  } else if (n < 2) {
    out.error = Errorf("Windows directory '{}' is too short", Narrow(dir));
  }
  if (out.error) {
    LOG_ERROR(Log(), "GetSystemWindowsDirectory: {}", *out.error);
    return out;
  }
  out.drive = Narrow(std::wstring_view(dir, 2));
  return out;
}

bool IsDriveText(const std::string& drive) {
  return drive.size() == 2 && std::isalpha(static_cast<unsigned char>(drive[0])) && drive[1] == ':';
}

Result<AdapterList> ListAdapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  AdapterList list;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between two calls: ask again while it does.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // On overflow the call has written the required byte count to size, so the next round
    // allocates that much.
    list.buffer_ = std::make_unique<uint8_t[]>(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.buffer_.get()), &size);
  }
  if (rc == ERROR_NO_DATA) {
    list.buffer_.reset();  // no adapter at all
    return list;
  }
  if (rc != NO_ERROR) return Fail(SysError(static_cast<int>(rc)));
  return list;
}

}  // namespace dz::system
