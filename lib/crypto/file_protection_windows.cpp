// File protection on Windows. The encryption attribute is read here; the
// EFS certificate and access-list steps belong to the full Windows backend,
// and until they are built they fail clearly instead of pretending to
// protect anything.

#include <windows.h>

#include "lib/base/utf16_windows.h"
#include "lib/crypto/file_protection.h"

namespace dz::crypto {
namespace {

Error NotBuilt(std::string_view step) {
  return Errorf("{}: file protection is not built for Windows yet", step);
}

}  // namespace

Result<bool> IsEncrypted(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Fail(PathError("GetFileAttributes", path, static_cast<int>(GetLastError())));
  }
  return (attributes & FILE_ATTRIBUTE_ENCRYPTED) != 0;
}

Status ApplyACL(const std::string&, bool, bool, std::span<const AccessEntry>) {
  return Fail(NotBuilt("ApplyACL"));
}

Status AddCert(const std::string&, const std::string&) { return Fail(NotBuilt("AddCert")); }

const Error& ErrCertNotFound() {
  static const Error err = Error::Sentinel("cert not found");
  return err;
}

}  // namespace dz::crypto
