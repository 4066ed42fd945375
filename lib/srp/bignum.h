// BigNum: an owning, copyable handle on an OpenSSL BIGNUM (unsigned use only).
//
// Bytes are minimal big-endian: no leading zero bytes, zero is the empty
// string. Values are wiped when released, since they may be secret exponents.
//
// Thread safety: a BigNum is a value; distinct objects may be used from
// different threads.

#ifndef DZ_SRP_BIGNUM_H_
#define DZ_SRP_BIGNUM_H_

#include <string>
#include <string_view>

#include <openssl/bn.h>

namespace dz::srp {

class BigNum {
 public:
  BigNum();  // zero
  BigNum(const BigNum& other);
  BigNum& operator=(const BigNum& other);
  BigNum(BigNum&& other) noexcept;
  BigNum& operator=(BigNum&& other) noexcept;
  ~BigNum();

  static BigNum FromWord(unsigned long value);
  static BigNum FromBytes(std::string_view big_endian);
  // Hexadecimal digits only; false when the text is not a number.
  static bool ParseHex(std::string_view hex, BigNum& out);

  // Minimal big-endian bytes.
  std::string Bytes() const;
  // Lower-case hexadecimal ("0" for zero).
  std::string Hex() const;
  bool IsZero() const { return BN_is_zero(bn_); }
  int NumBytes() const { return BN_num_bytes(bn_); }

  friend bool operator==(const BigNum& a, const BigNum& b) { return BN_cmp(a.bn_, b.bn_) == 0; }

  BIGNUM* get() { return bn_; }
  const BIGNUM* get() const { return bn_; }

 private:
  BIGNUM* bn_;
};

}  // namespace dz::srp

#endif  // DZ_SRP_BIGNUM_H_
