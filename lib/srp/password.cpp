/*
 * Turns a password into the SRP verifier stored for it. The cost text is parsed and bounded,
 * Argon2id hashes password and salt into the secret exponent x, and the verifier is g^x mod n in
 * the group named by kPasswordGroup. MakePasswordVerifier does this for a new password with a
 * fresh salt; PasswordX and VerifierHex take a salt the caller already has. Failures come back as
 * error results at every stage.
 */
#include "lib/srp/password.h"

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include "lib/srp/srp.h"

namespace dz::srp {
namespace {

constexpr uint32_t kMaxMemoryKib = 1u << 20;  // 1 GiB
constexpr uint32_t kMaxPasses = 48;
constexpr uint32_t kMaxLanes = 16;
constexpr size_t kOutputSize = 32;

// Accepts plain decimal digits and nothing else: from_chars takes no sign or leading space for an
// unsigned type, overflow sets `ec`, and the `end` check refuses trailing text such as "3x".
std::optional<uint32_t> ParseCount(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Error BadMeta(std::string_view hash_meta) {
  return Errorf("invalid hash_meta '{}' (want m=<KiB>,t=<passes>,p=<lanes>)", hash_meta);
}

}  // namespace

// Reads the three items in any order, each exactly once. "m=65536,t=3,p=4" fills m, t and p in
// three rounds; a repeated, unknown or absent key is an error.
Result<Argon2Params> ParseHashMeta(std::string_view hash_meta) {
  std::optional<uint32_t> m, t, p;
  std::string_view rest = hash_meta;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // After a trailing comma `rest` is empty and the loop would end normally, so that case is
    // refused here.
    if (comma != std::string_view::npos && rest.empty()) return Fail(BadMeta(hash_meta));
    if (item.size() < 3 || item[1] != '=') return Fail(BadMeta(hash_meta));
    std::optional<uint32_t>* slot = item[0] == 'm'   ? &m
                                    : item[0] == 't' ? &t
                                    : item[0] == 'p' ? &p
                                                     : nullptr;
    if (slot == nullptr || slot->has_value()) return Fail(BadMeta(hash_meta));
    *slot = ParseCount(item.substr(2));
    if (!slot->has_value()) return Fail(BadMeta(hash_meta));
  }
  if (!m || !t || !p) return Fail(BadMeta(hash_meta));
  Argon2Params params{*m, *t, *p};
  // Argon2 needs at least 8 KiB per lane, so p=4 requires m of 32 or more. The lane limit is
  // tested first, which keeps 8 * lanes from overflowing in this condition.
  if (params.lanes < 1 || params.lanes > kMaxLanes || params.passes < 1 ||
      params.passes > kMaxPasses || params.memory_kib < 8 * params.lanes ||
      params.memory_kib > kMaxMemoryKib) {
    return Fail(Errorf("hash_meta '{}' out of range (m {}..{} KiB, t 1..{}, p 1..{})", hash_meta,
                       8 * std::max<uint32_t>(params.lanes, 1), kMaxMemoryKib, kMaxPasses,
                       kMaxLanes));
  }
  return params;
}

std::string FormatHashMeta(const Argon2Params& params) {
  return fmt::format("m={},t={},p={}", params.memory_kib, params.passes, params.lanes);
}

// The same password, salt and cost settings must be used again to get the same x. The cost limits
// are enforced by ParseHashMeta before any hashing memory is allocated.
Result<BigNum> PasswordX(std::string_view hash_type, std::string_view hash_meta,
                         std::string_view password, std::span<const uint8_t> salt) {
  if (hash_type != kHashTypeArgon2id) {
    return Fail(Errorf("unsupported hash_type '{}' (want {})", hash_type, kHashTypeArgon2id));
  }
  auto params = ParseHashMeta(hash_meta);
  if (!params) return Fail(params.error());
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) {
    return Fail(
        Errorf("salt too short ({} bytes, at least {})", salt.size(), ARGON2_MIN_SALT_LENGTH));
  }
  std::array<uint8_t, kOutputSize> out{};
  int rc = argon2id_hash_raw(params->passes, params->memory_kib, params->lanes, password.data(),
                             password.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(Errorf("argon2id: {}", argon2_error_message(rc)));
  }
  BigNum x =
      BigNum::FromBytes(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  // The raw hash is equivalent to x, so the stack copy is wiped here as well as on the error path.
  OPENSSL_cleanse(out.data(), out.size());
  return x;
}

Result<std::string> VerifierHex(std::string_view hash_type, std::string_view hash_meta,
                                std::string_view password, std::span<const uint8_t> salt) {
  auto x = PasswordX(hash_type, hash_meta, password, salt);
  if (!x) return Fail(x.error());
  const Group* group = GetGroup(kPasswordGroup);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BigNum v;
  // x is secret, hence the constant-time exponentiation. The null checks come first because the
  // call dereferences `group`.
  if (group == nullptr || ctx == nullptr ||
      BN_mod_exp_mont_consttime(v.get(), group->g.get(), x->get(), group->n.get(), ctx.get(),
                                group->mont.get()) != 1) {
    return Fail(Error("verifier: modular exponentiation failed"));
  }
  return v.Hex();
}

Result<PasswordVerifier> MakePasswordVerifier(std::string_view hash_type,
                                              std::string_view hash_meta,
                                              std::string_view password) {
  std::array<uint8_t, kPasswordSaltSize> salt{};
  RandomSource random = SystemRandom();
  // The handshake sends the salt as minimal bytes: a leading zero byte would
  // be dropped there and the client would hash a different salt. A first
  // byte of at least 0x10 also keeps the hexadecimal text at 32 digits.
  do {
    // About one draw in sixteen is rejected and repeated; a failing random source ends the loop
    // with its error.
    if (auto st = random(salt); !st) return Fail(st.error());
  } while (salt[0] < 0x10);
  auto verifier = VerifierHex(hash_type, hash_meta, password, salt);
  if (!verifier) return Fail(verifier.error());
  // The hash above used the raw salt bytes. Since the first byte is not zero, this number converts
  // back to those same
  BigNum salt_number =
      BigNum::FromBytes(std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
  return PasswordVerifier{salt_number.Hex(), *std::move(verifier)};
}

}  // namespace dz::srp
