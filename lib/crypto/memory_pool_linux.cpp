#include "lib/crypto/memory_pool.h"

namespace dz::crypto {
PageSystem& SystemPages() {
  struct Stub : PageSystem {
    size_t PageSize() const override { return 4096; }
    int Alloc(size_t, uint8_t**) override { return 1; }
    int Free(uint8_t*, size_t) override { return 1; }
    int Lock(uint8_t*, size_t) override { return 1; }
    int Unlock(uint8_t*, size_t) override { return 1; }
    int Protect(uint8_t*, size_t, PageProtection) override { return 1; }
  };
  static Stub s;
  return s;
}
}  // namespace dz::crypto
