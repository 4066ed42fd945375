// How a password becomes SRP's private value x, as the directory and the
// sign-in component agree on it.
//
// "hash_type" names the password hash and "hash_meta" carries its parameters.
// The only type is "argon2id" with "m=<KiB>,t=<passes>,p=<lanes>": x is the
// big-endian integer of the 32-byte Argon2id (version 0x13) output over the
// password's bytes (UTF-8) with the user's salt. The salt bytes are the ones
// the sign-in handshake hands out, that is the minimal big-endian bytes of the
// stored hexadecimal salt; MakePasswordVerifier therefore never draws a salt
// that starts with a zero byte. The verifier is v = g^x mod N of group 3.
//
// Thread safety: plain functions.

#ifndef DZ_SRP_PASSWORD_H_
#define DZ_SRP_PASSWORD_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/srp/bignum.h"

namespace dz::srp {

inline constexpr std::string_view kHashTypeArgon2id = "argon2id";
inline constexpr std::string_view kDefaultHashMeta = "m=65536,t=3,p=1";
inline constexpr int kPasswordGroup = 3;
inline constexpr size_t kPasswordSaltSize = 16;

struct Argon2Params {
  uint32_t memory_kib = 65536;
  uint32_t passes = 3;
  uint32_t lanes = 1;

  bool operator==(const Argon2Params&) const = default;
};

// Parses "m=<KiB>,t=<passes>,p=<lanes>" (the three keys once each, any
// order). Refuses malformed text and parameters far beyond the default
// (more than 1 GiB, 48 passes or 16 lanes), which would let a hostile record
// stall a sign-in.
Result<Argon2Params> ParseHashMeta(std::string_view hash_meta);
std::string FormatHashMeta(const Argon2Params& params);

// x for SRP. Refuses a hash type other than "argon2id", a bad "hash_meta"
// and an empty salt.
Result<BigNum> PasswordX(std::string_view hash_type, std::string_view hash_meta,
                         std::string_view password, std::span<const uint8_t> salt);

// A directory's record for a new password: a fresh 16-byte salt and the
// verifier, both plain lower-case hexadecimal (no prefix), the way "srpSalt"
// and "srpVerifier" carry them.
struct PasswordVerifier {
  std::string salt_hex;
  std::string verifier_hex;
};
Result<PasswordVerifier> MakePasswordVerifier(std::string_view hash_type,
                                              std::string_view hash_meta,
                                              std::string_view password);

// v = g^x mod N of group 3 for the given salt, as lower-case hexadecimal.
Result<std::string> VerifierHex(std::string_view hash_type, std::string_view hash_meta,
                                std::string_view password, std::span<const uint8_t> salt);

}  // namespace dz::srp

#endif  // DZ_SRP_PASSWORD_H_
