// The local machine's "TrustedPeople" certificate store, where the
// installation puts the service account's file-encryption (EFS) certificate.
//
// Thread safety: one CertStore per thread.

#ifndef DZ_CRYPTO_CERT_STORE_WINDOWS_H_
#define DZ_CRYPTO_CERT_STORE_WINDOWS_H_

#include <windows.h>

#include <wincrypt.h>
#include <winefs.h>

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace dz::crypto {

// The extended key usage "file encryption".
inline constexpr char kFileEncryptionUsage[] = "1.3.6.1.4.1.311.10.3.4";

// ENCRYPTION_CERTIFICATE with the storage it points into.
struct FileEncryptCert {
  std::vector<uint8_t> sid;
  EFS_CERTIFICATE_BLOB blob{};
  ENCRYPTION_CERTIFICATE cert{};
};

class CertStore {
 public:
  CertStore() = default;
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;
  ~CertStore();

  // Opens the store (closing one opened before); `writable` asks for the
  // most access the caller may have.
  Status Open(bool writable);
  // Closing a store that is not open succeeds.
  Status Close();

  // The first certificate, in store order, whose subject common name is
  // `account` exactly and whose extended key usages hold file encryption,
  // for the account's SID. Certificates that do not parse are skipped.
  // "cert not found" (ErrCertNotFound) when none matches. The blob stays
  // valid until the store closes.
  Result<FileEncryptCert> LookupFileEncryptCert(const std::string& account);

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT found_ = nullptr;  // the match whose bytes a blob points at
};

}  // namespace dz::crypto

#endif  // DZ_CRYPTO_CERT_STORE_WINDOWS_H_
