// The portable half of file protection: what callers compare against is one
// value on every system; the certificate and access-list steps are in
// file_protection_<platform>.cpp.

#include "lib/crypto/file_protection.h"

namespace dz::crypto {

const Error& ErrCertNotFound() {
  static const Error err = Error::Sentinel("cert not found");
  return err;
}

}  // namespace dz::crypto
