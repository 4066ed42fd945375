#include "lib/crypto/keys.h"

namespace dz::crypto {
Result<std::string> Encrypt(std::string_view, std::string_view) { return Fail(Errorf("todo")); }
Result<std::string> Decrypt(std::string_view, std::string_view) { return Fail(Errorf("todo")); }
std::string DeriveFileKey(std::string_view, std::string_view, std::string_view) { return {}; }
KeyChainOptions DefaultKeyChainOptions() { return {}; }
Protector& masterKeyProtector() {
  static auto* p = new Protector();
  return *p;
}
KeyChain::KeyChain(ISystemVolumeUuid& volume, KeyChainOptions options, Protector& master)
    : volume_(volume), options_(std::move(options)), master_(master) {}
Result<std::string> KeyChain::GetKey2() const { return Fail(Errorf("todo")); }
Status KeyChain::SetPrivateKey(std::string_view) const { return Fail(Errorf("todo")); }
Result<std::string> KeyChain::GetPrivateKey() const { return Fail(Errorf("todo")); }
Status KeyChain::DecryptMasterKey(std::string_view) const { return Fail(Errorf("todo")); }
Result<std::unique_ptr<Protector>> MasterDecrypt(std::string_view, Protector&) {
  return Fail(Errorf("todo"));
}
}  // namespace dz::crypto
