// Pages on Linux: anonymous private mappings, locked with mlock, left out of
// core dumps with MADV_DONTDUMP, protected with mprotect.

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/crypto/memory_pool.h"

namespace dz::crypto {
namespace {

class LinuxPages : public PageSystem {
 public:
  size_t PageSize() const override { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

  int Alloc(size_t size, uint8_t** out) override {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return errno;
    // A core dump must not carry the secrets.
    if (madvise(p, size, MADV_DONTDUMP) != 0) {
      int err = errno;
      munmap(p, size);
      return err;
    }
    *out = static_cast<uint8_t*>(p);
    return 0;
  }

  int Free(uint8_t* start, size_t size) override { return munmap(start, size) == 0 ? 0 : errno; }

  int Lock(uint8_t* start, size_t size) override { return mlock(start, size) == 0 ? 0 : errno; }

  int Unlock(uint8_t* start, size_t size) override { return munlock(start, size) == 0 ? 0 : errno; }

  int Protect(uint8_t* start, size_t size, PageProtection protection) override {
    int prot = protection == PageProtection::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
    return mprotect(start, size, prot) == 0 ? 0 : errno;
  }
};

}  // namespace

PageSystem& SystemPages() {
  // Never destroyed: secrets held by static objects may be released during exit.
  static LinuxPages* pages = new LinuxPages;
  return *pages;
}

}  // namespace dz::crypto
