#include "lib/crypto/memory_pool.h"

namespace dz::crypto {

Status Buffer::allowAccess() { return Fail(Errorf("not implemented")); }
Status Buffer::allowReadAccess() { return Fail(Errorf("not implemented")); }
Status Buffer::denyAccess() { return Fail(Errorf("not implemented")); }
uint8_t* allocMem(PageSystem&, size_t) { return nullptr; }
void freeMem(PageSystem&, std::span<uint8_t>) {}
Status memProtect(PageSystem&, std::span<uint8_t>, PageProtection) {
  return Fail(Errorf("not implemented"));
}
Result<Buffer> newBuffer(PageSystem&, size_t) { return Fail(Errorf("not implemented")); }
LockedMemoryPool::LockedMemoryPool(PageSystem& pages, size_t) : pages_(pages) {}
LockedMemoryPool::~LockedMemoryPool() = default;
Result<Buffer> LockedMemoryPool::Acquire() { return Fail(Errorf("not implemented")); }
void LockedMemoryPool::Release(Buffer&) {}
size_t LockedMemoryPool::FreeCount() const { return 0; }
LockedMemoryPool& MemoryPool() {
  static auto* pool = new LockedMemoryPool();
  return *pool;
}

}  // namespace dz::crypto
