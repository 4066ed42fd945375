// The authorities a TLS client of the agent trusts.
//
// SSL_CERT_FILE and SSL_CERT_DIR, when set, name them on both systems (tests
// trust the directory emulator's CA this way). Otherwise they are the
// system's own: OpenSSL's default locations on Linux, the machine's ROOT
// certificate store on Windows.
//
// Thread safety: call before the context is shared between connections.

#ifndef DZ_WEBSOCKET_TLS_ROOTS_H_
#define DZ_WEBSOCKET_TLS_ROOTS_H_

#include <openssl/ssl.h>

#include "lib/base/error.h"

namespace dz::websocket {

Status LoadTrustedRoots(SSL_CTX* ctx);

}  // namespace dz::websocket

#endif  // DZ_WEBSOCKET_TLS_ROOTS_H_
