/*
 * Takes the oldest error code before emptying the queue, since clearing first would lose the cause
 * being reported.
 */
#include "lib/crypto/openssl_error.h"

#include <openssl/err.h>

namespace dz::crypto {

Error OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("{}", fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Errorf("{}", buf);
}

}  // namespace dz::crypto
