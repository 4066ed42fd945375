// Windows machine facts that the system facts and the device signature share:
// the system drive and the network adapters.
//
// Thread safety: every function may run on any thread.

#ifndef DZ_SYSTEM_MACHINE_WINDOWS_H_
#define DZ_SYSTEM_MACHINE_WINDOWS_H_

#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace dz::system {

// The system drive: the first two characters of the Windows directory
// ("C:"). When that cannot be read it is still "C:", together with the error
// (logged "GetSystemWindowsDirectory: <error>"), which callers fail on.
struct SystemDrive {
  std::string drive = "C:";
  std::optional<Error> error;
};
SystemDrive GetSystemDrive();

// True for one letter and a colon, the only form of a drive that goes into a
// device path or a query.
bool IsDriveText(const std::string& drive);

// The adapters as GetAdaptersAddresses lists them, in the system's order,
// whatever their state; unicast addresses included, anycast, multicast and
// DNS servers left out.
class AdapterList {
 public:
  const IP_ADAPTER_ADDRESSES* first() const {
    return reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer_.get());
  }

 private:
  friend Result<AdapterList> ListAdapters();
  std::unique_ptr<uint8_t[]> buffer_;
};
Result<AdapterList> ListAdapters();

}  // namespace dz::system

#endif  // DZ_SYSTEM_MACHINE_WINDOWS_H_
