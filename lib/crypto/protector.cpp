#include "lib/crypto/protector.h"

namespace dz::crypto {
void VolatileData::Clear() {}
Protector::Protector(LockedMemoryPool* pool) : pool_(pool ? pool : &MemoryPool()) {}
Protector::~Protector() { DestroyProtector(*this); }
Status Protector::Set(std::span<uint8_t>) { return Fail(Errorf("not implemented")); }
Status Protector::Set(std::string&) { return Fail(Errorf("not implemented")); }
Result<std::string_view> Protector::NewString() { return Fail(Errorf("not implemented")); }
Result<std::string_view> Protector::NewHexString() { return Fail(Errorf("not implemented")); }
Result<std::string_view> Protector::NewBase64String() { return Fail(Errorf("not implemented")); }
Status Protector::DestroyString() { return Ok(); }
Status Protector::DestroyHexString() { return Ok(); }
Status Protector::DestroyBase64String() { return Ok(); }
Status Protector::Destroy() { return Ok(); }
uint64_t Protector::ref() const { return 0; }
Status Protector::allowAccess() { return Fail(Errorf("credential is empty")); }
Status Protector::denyAccess() { return Fail(Errorf("credential is empty")); }
void DestroyProtector(Protector&) {}
}  // namespace dz::crypto
