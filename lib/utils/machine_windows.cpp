// Machine identifiers on Windows: registry values under the local-machine
// hive, the environment, and the computer name.

#include <windows.h>

#include "lib/base/registry_windows.h"
#include "lib/base/utf16_windows.h"
#include "lib/utils/machine.h"

namespace dz::utils {
namespace {

constexpr wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr wchar_t kCustomKey[] = L"SOFTWARE\\Brevane\\VuzuViruvoviZerizAvazud";

}  // namespace

Result<std::string> GetMachineGuid() {
  RegistryKey key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCryptographyKey, 0,
                             KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key.handle);
  if (rc != ERROR_SUCCESS) return Fail(SysError(static_cast<int>(rc)));
  // As stored: the device identifier built from it must be what the
  // directory computes from the same value, letter case included.
  return ReadRegistryString(key.handle, L"MachineGuid");
}

Result<RegistryValue> ReadCustomUuidPrefixValue() {
  RegistryKey key;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kCustomKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                             &key.handle);
  if (rc == ERROR_FILE_NOT_FOUND) return RegistryValue{RegistryLookup::kKeyMissing, ""};
  if (rc != ERROR_SUCCESS) return Fail(SysError(static_cast<int>(rc)));
  auto value = ReadRegistryString(key.handle, L"CustomUUIDPrefix");
  if (!value) {
    if (Is(value.error(), ErrNotExist())) return RegistryValue{RegistryLookup::kValueMissing, ""};
    return RegistryValue{RegistryLookup::kValueUnreadable, value.error().message()};
  }
  return RegistryValue{RegistryLookup::kFound, *value};
}

bool LookupEnvironment(const std::string& name, std::string& value) {
  std::wstring wide = Widen(name);
  if (const wchar_t* env = _wgetenv(wide.c_str())) {
    value = Narrow(env);
    return true;
  }
  if (name == "COMPUTERNAME") {
    wchar_t host[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(host, &size)) {
      value = Narrow(std::wstring_view(host, size));
      return true;
    }
  }
  return false;
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

}  // namespace dz::utils
