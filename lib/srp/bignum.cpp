/*
 * Wraps an OpenSSL BIGNUM so that each object owns its own number, and converts between numbers,
 * big-endian bytes and hexadecimal text. Copies duplicate the number, while moves pass the pointer
 * along. Hex builds its text from Bytes, so both share the minimal form.
 */
#include "lib/srp/bignum.h"

#include <new>
#include <string>

namespace dz::srp {
namespace {

BIGNUM* NewOrDie() {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}

}  // namespace

BigNum::BigNum() : bn_(NewOrDie()) {}

BigNum::BigNum(const BigNum& other) : bn_(BN_dup(other.bn_)) {
  if (bn_ == nullptr) throw std::bad_alloc();
}

BigNum& BigNum::operator=(const BigNum& other) {
  if (this != &other && BN_copy(bn_, other.bn_) == nullptr) throw std::bad_alloc();
  return *this;
}

// A moved-from BigNum keeps a valid (zero) number so that it stays usable.
BigNum::BigNum(BigNum&& other) noexcept : bn_(other.bn_) { other.bn_ = BN_new(); }

// Swapping leaves the old number with `other`, whose destructor wipes and frees it.
BigNum& BigNum::operator=(BigNum&& other) noexcept {
  std::swap(bn_, other.bn_);
  return *this;
}

BigNum::~BigNum() { BN_clear_free(bn_); }

BigNum BigNum::FromWord(unsigned long value) {
  BigNum out;
  BN_set_word(out.bn_, value);
  return out;
}

BigNum BigNum::FromBytes(std::string_view big_endian) {
  BigNum out;
  BN_bin2bn(reinterpret_cast<const unsigned char*>(big_endian.data()),
            static_cast<int>(big_endian.size()), out.bn_);
  return out;
}

bool BigNum::ParseHex(std::string_view hex, BigNum& out) {
  if (hex.empty()) return false;
  // BN_hex2bn would take a leading minus sign and stop quietly at the first non-digit, so the text
  // is checked first; a refusal here leaves `out` unchanged.
  for (char c : hex) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  std::string text(hex);
  BIGNUM* bn = out.bn_;
  return BN_hex2bn(&bn, text.c_str()) == static_cast<int>(text.size());
}

std::string BigNum::Bytes() const {
  std::string out(static_cast<size_t>(BN_num_bytes(bn_)), '\0');
  BN_bn2bin(bn_, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string BigNum::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes = Bytes();
  if (bytes.empty()) return "0";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  // Bytes has no leading zero byte, so at most one zero digit leads: 0x0a 0xbc gives "0abc", then
  // "abc".
  if (out[0] == '0') out.erase(0, 1);
  return out;
}

}  // namespace dz::srp
