// A Windows handle that closes when it goes out of scope.

#ifndef DZ_BASE_OWNED_HANDLE_WINDOWS_H_
#define DZ_BASE_OWNED_HANDLE_WINDOWS_H_

#include <windows.h>

namespace dz {

// Holds one handle, or none. The calls that fail with INVALID_HANDLE_VALUE
// and those that fail with a null handle both leave it holding none.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != nullptr) CloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

}  // namespace dz

#endif  // DZ_BASE_OWNED_HANDLE_WINDOWS_H_
