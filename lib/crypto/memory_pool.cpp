/*
 * Provides locked memory pages for secrets and recycles them through a pool. Acquire hands out a
 * page from the free list or makes a new one; its holder switches the protection through Buffer,
 * and Release makes it writable, wipes it and puts it back, or frees it when the list is full. One
 * mutex guards the list. A Buffer is a plain view with no destructor action here, so a page
 * returns to the pool just through Release.
 */
#include "lib/crypto/memory_pool.h"

#include <cstdint>

#include <openssl/crypto.h>

#include "lib/crypto/crypto_log.h"

namespace dz::crypto {

Result<uint8_t*> allocMem(PageSystem& pages, size_t size) {
  uint8_t* start = nullptr;
  if (int err = pages.Alloc(size, &start); err != 0) {
    LOG_ERROR(Log(), "allocate memory failed ({})", err);
    return Fail(Wrapf(SysError(err), "allocate memory failed ({})", SysError(err)));
  }
  return start;
}

// Callers cannot do anything about a failed release, so it is logged and not returned. An empty
// range is ignored.
void freeMem(PageSystem& pages, std::span<uint8_t> range) {
  if (range.empty()) return;
  if (int err = pages.Free(range.data(), range.size()); err != 0) {
    LOG_ERROR(Log(), "release memory failed ({}, 0x{:X})", err,
              reinterpret_cast<uintptr_t>(range.data()));
  }
}

Status memProtect(PageSystem& pages, std::span<uint8_t> range, PageProtection protection) {
  if (int err = pages.Protect(range.data(), range.size(), protection); err != 0) {
    return Fail(Wrapf(SysError(err), "protect memory failed ({})", SysError(err)));
  }
  return Ok();
}

Result<Buffer> newBuffer(PageSystem& pages, size_t size) {
  auto start = allocMem(pages, size);
  if (!start) return Fail(start.error());
  std::span<uint8_t> range(*start, size);
  // A page that cannot be locked is given back at once, so callers get either a locked page or an
  // error. The Buffer keeps a pointer to `pages`, which must outlive it.
  if (int err = pages.Lock(range.data(), range.size()); err != 0) {
    freeMem(pages, range);
    return Fail(Wrapf(SysError(err), "memLock: {}", SysError(err)));
  }
  return Buffer{range, &pages};
}

namespace {

// Locking again after a protection change keeps the page resident even where
// the platform drops the lock on protection changes; failing that is not
// fatal, the page stays protected.
void relock(Buffer& buf) {
  if (int err = buf.pages->Lock(buf.data.data(), buf.data.size()); err != 0) {
    LOG_ERROR(Log(), "lock memory ({})", SysError(err));
  }
}

}  // namespace

Status Buffer::allowAccess() {
  Status st = memProtect(*pages, data, PageProtection::kReadWrite);
  relock(*this);
  return st;
}

Status Buffer::allowReadAccess() {
  Status st = memProtect(*pages, data, PageProtection::kReadOnly);
  relock(*this);
  return st;
}

// The page becomes read-only, not unreadable: writing to it faults, reading still works. Unlike
// the two methods above, it does not lock again.
Status Buffer::denyAccess() { return memProtect(*pages, data, PageProtection::kReadOnly); }

LockedMemoryPool::LockedMemoryPool(PageSystem& pages, size_t fill) : pages_(pages) {
  // Stops at the first failure and keeps what it has; a smaller or empty pool still works, because
  // Acquire makes pages on demand.
  for (size_t i = 0; i < fill && i < kCapacity; ++i) {
    auto buf = newBuffer(pages_, pages_.PageSize());
    if (!buf) {
      LOG_ERROR(Log(), "locking memory failed ({})", buf.error());
      break;
    }
    free_.push_back(*buf);
  }
}

LockedMemoryPool::~LockedMemoryPool() {
  // Covers the pages on the free list. One that is still acquired is not tracked here and is not
  // freed.
  for (Buffer& buf : free_) {
    pages_.Unlock(buf.data.data(), buf.data.size());
    freeMem(pages_, buf.data);
  }
}

Result<Buffer> LockedMemoryPool::Acquire() {
  std::lock_guard lock(mu_);
  if (!free_.empty()) {
    Buffer buf = free_.front();
    free_.pop_front();
    return buf;
  }
  LOG_WARNING(Log(), "acquire additional memory");
  return newBuffer(pages_, pages_.PageSize());
}

void LockedMemoryPool::Release(Buffer& buf) {
  std::lock_guard lock(mu_);
  // Release empties the caller's view, so releasing the same Buffer again ends here. A copy of it
  // would not be caught.
  if (buf.data.empty()) return;
  // The page may be read-only at this point, and the wipe below would fault on it.
  if (Status st = buf.allowAccess(); !st) {
    LOG_ERROR(Log(), "un-protecting memory ({})", st.error());
    freeMem(pages_, buf.data);
    buf.data = {};
    return;
  }
  OPENSSL_cleanse(buf.data.data(), buf.data.size());
  if (free_.size() < kCapacity) {
    free_.push_back(buf);
    buf.data = {};  // the pool owns the page now
    return;
  }
  LOG_WARNING(Log(), "release additional memory");
  if (int err = pages_.Unlock(buf.data.data(), buf.data.size()); err != 0) {
    LOG_ERROR(Log(), "unlock memory ({})", SysError(err));
  }
  freeMem(pages_, buf.data);
  buf.data = {};
}

size_t LockedMemoryPool::FreeCount() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

LockedMemoryPool& MemoryPool() {
  // Deliberately never deleted, so objects destroyed during exit can still release their pages.
  static LockedMemoryPool* pool = new LockedMemoryPool();
  return *pool;
}

}  // namespace dz::crypto
