#include "lib/crypto/openssl_error.h"
#include "lib/websocket/tls_roots.h"

namespace dz::websocket {

// OpenSSL's default locations read SSL_CERT_FILE and SSL_CERT_DIR first.
Status LoadTrustedRoots(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail(crypto::OpenSslError("cannot load the trusted certificates"));
  }
  return Ok();
}

}  // namespace dz::websocket
