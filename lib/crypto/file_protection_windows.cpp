// File protection on Windows (EFS certificates, access lists, the encryption
// attribute) belongs to the full Windows backend; until it is built every
// step fails clearly instead of pretending to protect anything.

#include "lib/crypto/file_protection.h"

namespace dz::crypto {
namespace {

Error NotBuilt(std::string_view step) {
  return Errorf("{}: file protection is not built for Windows yet", step);
}

}  // namespace

Result<bool> IsEncrypted(const std::string&) { return Fail(NotBuilt("IsEncrypted")); }

Status ApplyACL(const std::string&, bool, bool, std::span<const AccessEntry>) {
  return Fail(NotBuilt("ApplyACL"));
}

Status AddCert(const std::string&, const std::string&) { return Fail(NotBuilt("AddCert")); }

const Error& ErrCertNotFound() {
  static const Error err = Error::Sentinel("cert not found");
  return err;
}

}  // namespace dz::crypto
