// The device's request-signing key in the form the agent stores it: standard
// Base64 of an RSA private key in PKCS #1 DER.

#ifndef DZ_TOOLS_CTL_SIGNING_KEY_H_
#define DZ_TOOLS_CTL_SIGNING_KEY_H_

#include <string>

#include "lib/base/error.h"

namespace dz::ctl {

struct SigningKey {
  std::string private_key_text;  // Base64 of the PKCS #1 DER
  std::string public_key_pem;    // SubjectPublicKeyInfo PEM, for the directory
};

// A fresh RSA key of `bits` bits.
Result<SigningKey> GenerateSigningKey(int bits = 2048);
// The key in a PEM file (PKCS #1 or PKCS #8).
Result<SigningKey> LoadSigningKey(const std::string& pem_path);

}  // namespace dz::ctl

#endif  // DZ_TOOLS_CTL_SIGNING_KEY_H_
