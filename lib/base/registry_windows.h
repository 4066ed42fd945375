// Reading string values of the registry. Included by the *_windows.cpp files
// only.
//
// Thread safety: pure functions on caller-owned handles.

#ifndef DZ_BASE_REGISTRY_WINDOWS_H_
#define DZ_BASE_REGISTRY_WINDOWS_H_

#include <windows.h>

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/utf16_windows.h"

namespace dz {

// An open registry key, closed when it goes.
struct RegistryKey {
  HKEY handle = nullptr;
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (handle) RegCloseKey(handle);
  }
};

// A string value of an open key; REG_EXPAND_SZ is returned unexpanded. A
// missing value fails with ErrNotExist as its cause.
inline Result<std::string> ReadRegistryString(HKEY key, const wchar_t* name) {
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  DWORD size = 0;
  LSTATUS rc = RegGetValueW(key, nullptr, name, kFlags, nullptr, nullptr, &size);
  if (rc != ERROR_SUCCESS) return Fail(SysError(static_cast<int>(rc)));
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1);
  size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  rc = RegGetValueW(key, nullptr, name, kFlags, nullptr, buffer.data(), &size);
  if (rc != ERROR_SUCCESS) return Fail(SysError(static_cast<int>(rc)));
  return Narrow(buffer.data());
}

}  // namespace dz

#endif  // DZ_BASE_REGISTRY_WINDOWS_H_
