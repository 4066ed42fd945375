#include "lib/crypto/file_protection.h"

namespace dz::crypto {
Result<bool> IsEncrypted(const std::string&) { return false; }
Status ApplyACL(const std::string&, bool, bool, std::span<const AccessEntry>) { return Ok(); }
Status AddCert(const std::string&, const std::string&) { return Ok(); }
const Error& ErrCertNotFound() {
  static const Error err = Error::Sentinel("cert not found");
  return err;
}
}  // namespace dz::crypto
