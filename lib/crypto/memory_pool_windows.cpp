// Pages on Windows: VirtualAlloc, locked with VirtualLock, protected with
// VirtualProtect. Error codes are GetLastError() values.

#include <windows.h>

#include "lib/crypto/memory_pool.h"

namespace dz::crypto {
namespace {

int LastCode() { return static_cast<int>(GetLastError()); }

class WindowsPages : public PageSystem {
 public:
  size_t PageSize() const override {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
  }

  int Alloc(size_t size, uint8_t** out) override {
    void* p = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (p == nullptr) return LastCode();
    *out = static_cast<uint8_t*>(p);
    return 0;
  }

  int Free(uint8_t* start, size_t) override {
    return VirtualFree(start, 0, MEM_RELEASE) ? 0 : LastCode();
  }

  int Lock(uint8_t* start, size_t size) override {
    return VirtualLock(start, size) ? 0 : LastCode();
  }

  int Unlock(uint8_t* start, size_t size) override {
    return VirtualUnlock(start, size) ? 0 : LastCode();
  }

  int Protect(uint8_t* start, size_t size, PageProtection protection) override {
    DWORD old = 0;
    DWORD mode = protection == PageProtection::kReadWrite ? PAGE_READWRITE : PAGE_READONLY;
    return VirtualProtect(start, size, mode, &old) ? 0 : LastCode();
  }
};

}  // namespace

PageSystem& SystemPages() {
  // Never destroyed: secrets held by static objects may be released during exit.
  static WindowsPages* pages = new WindowsPages;
  return *pages;
}

}  // namespace dz::crypto
