// Windows keeps its trusted authorities in the ROOT certificate store, not in
// files: each of its certificates is added to the OpenSSL context.

#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <openssl/x509.h>

#include <cstdlib>

#include "lib/crypto/openssl_error.h"
#include "lib/websocket/tls_roots.h"

namespace dz::websocket {
namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

Status LoadTrustedRoots(SSL_CTX* ctx) {
  if (IsSet("SSL_CERT_FILE") || IsSet("SSL_CERT_DIR")) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Fail(crypto::OpenSslError("cannot load the trusted certificates"));
    }
    return Ok();
  }
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    const Error cause = SysError(static_cast<int>(GetLastError()));
    return Fail(Wrapf(cause, "cannot open the ROOT certificate store: {}", cause));
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(store, entry)) != nullptr) {
    const unsigned char* der = entry->pbCertEncoded;
    // A certificate OpenSSL cannot read is one authority fewer, not a failure.
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded))) {
      X509_STORE_add_cert(trusted, cert);
      X509_free(cert);
    }
  }
  CertCloseStore(store, 0);
  return Ok();
}

}  // namespace dz::websocket
