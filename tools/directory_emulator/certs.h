// The emulator's own test CA and server certificate.
//
// On first use the state folder receives "ca.pem" (the CA certificate, which
// agents and tests trust through SSL_CERT_FILE), "ca.key", and "server.pem" /
// "server.key" (a certificate for "localhost" and 127.0.0.1 signed by that
// CA). Later runs reuse the files, so a restarted emulator keeps the identity
// its clients already trust. Keys are written 0600.
//
// Thread safety: call once at start-up, before the server runs.

#ifndef DZ_TOOLS_DIRECTORY_EMULATOR_CERTS_H_
#define DZ_TOOLS_DIRECTORY_EMULATOR_CERTS_H_

#include <filesystem>

#include "lib/base/error.h"

namespace dz::emulator {

struct CertificatePaths {
  std::filesystem::path ca_cert;      // DIR/ca.pem
  std::filesystem::path server_cert;  // DIR/server.pem
  std::filesystem::path server_key;   // DIR/server.key
};

// Creates the CA and the server certificate in `state_dir` unless both
// already exist there.
Result<CertificatePaths> EnsureCertificates(const std::filesystem::path& state_dir);

}  // namespace dz::emulator

#endif  // DZ_TOOLS_DIRECTORY_EMULATOR_CERTS_H_
