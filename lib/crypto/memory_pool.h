// Locked pages and the pool that recycles them.
//
// A Buffer is one page obtained from the operating system, locked into RAM
// and left out of core dumps. LockedMemoryPool keeps up to 10 such pages,
// zeroed and still locked, so that storing a secret does not have to lock a
// fresh page; when the pool is empty an extra page is made ("acquire
// additional memory"), and a page returned to a full pool is unlocked and
// freed ("release additional memory").
//
// The operating-system calls sit behind PageSystem so that the portable logic
// here is the same on every platform (and testable with a failing fake).
//
// Thread safety: a pool serialises Acquire and Release with its own mutex. A
// Buffer is owned by one Protector at a time.

#ifndef DZ_CRYPTO_MEMORY_POOL_H_
#define DZ_CRYPTO_MEMORY_POOL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>

#include "lib/base/error.h"

namespace dz::crypto {

enum class PageProtection { kReadWrite, kReadOnly };

// The operating system's page calls. Every operation returns 0 or the
// system's error code (errno on Linux).
class PageSystem {
 public:
  virtual ~PageSystem() = default;
  virtual size_t PageSize() const = 0;
  // Commits `size` read-write bytes, excluded from core dumps where possible.
  virtual int Alloc(size_t size, uint8_t** out) = 0;
  virtual int Free(uint8_t* start, size_t size) = 0;
  virtual int Lock(uint8_t* start, size_t size) = 0;
  virtual int Unlock(uint8_t* start, size_t size) = 0;
  virtual int Protect(uint8_t* start, size_t size, PageProtection protection) = 0;
};

// The real page calls of this platform.
PageSystem& SystemPages();

// One page. `data` is empty once the page has been freed.
struct Buffer {
  std::span<uint8_t> data;
  PageSystem* pages = nullptr;

  // Read-write, and the page locked again (a lock failure is logged only).
  Status allowAccess();
  // Read-only, and the page locked again (a lock failure is logged only).
  Status allowReadAccess();
  // Read-only.
  Status denyAccess();
};

// Page-level operations, logging as they fail.
// "allocate memory failed (<system text>)" when the system refuses the page.
Result<uint8_t*> allocMem(PageSystem& pages, size_t size);
void freeMem(PageSystem& pages, std::span<uint8_t> range);
Status memProtect(PageSystem& pages, std::span<uint8_t> range, PageProtection protection);
// allocMem and lock; a lock failure frees the page: "memLock: <cause>".
Result<Buffer> newBuffer(PageSystem& pages, size_t size);

class LockedMemoryPool {
 public:
  static constexpr size_t kCapacity = 10;

  // Fills the pool with `fill` fresh pages (at most kCapacity); a page that
  // cannot be made is logged ("locking memory failed (...)") and stops the
  // filling.
  explicit LockedMemoryPool(PageSystem& pages = SystemPages(), size_t fill = kCapacity);
  // Unlocks and frees the queued pages.
  ~LockedMemoryPool();
  LockedMemoryPool(const LockedMemoryPool&) = delete;
  LockedMemoryPool& operator=(const LockedMemoryPool&) = delete;

  // A free page (read-write), or a new one when none is queued.
  Result<Buffer> Acquire();
  // Zeroes the page and queues it, or unlocks and frees it when the pool is
  // full; `buf.data` is cleared when the page is freed.
  void Release(Buffer& buf);

  size_t FreeCount() const;
  PageSystem& pages() const { return pages_; }

 private:
  PageSystem& pages_;
  mutable std::mutex mu_;
  std::deque<Buffer> free_;
};

// The process-wide pool, created and filled on first use, never destroyed
// (secrets held in static objects may be released at any point of exit).
LockedMemoryPool& MemoryPool();

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_MEMORY_POOL_H_
