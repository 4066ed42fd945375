// SRP-6a over SHA-256 with the RFC 5054 groups.
//
// One SRP object holds the state of one exchange in either role. The sign-in
// handshake runs the server role:
//
//   auto s = srp::newSRP(true, srp::GetGroup(3), v, &k);   // computes b and B
//   s->SetOthersPublic(A);                                  // the client's A
//   send(s->EphemeralPublic());                             // B
//   s->Key(); s->M(salt, user);
//   if (!s->GoodClientProof(proof)) ...                     // constant time
//   K = *s->Key();                                          // 32 bytes
//
// and the reference sign-in client the client role (newSRP(false, group, x,
// &k), EphemeralPublic() gives A, SetOthersPublic(B), Key(), M()).
//
// Numbers enter hashes and leave the engine as minimal big-endian bytes (no
// padding to the length of N). H is SHA-256. The engine writes no log; the
// only fatal condition is a failing random source ("Failed to get random
// bytes: ..."), which stops the process.
//
// Thread safety: an SRP object belongs to one task and is not locked. The
// group table is built once on first use and only read afterwards.

#ifndef DZ_SRP_SRP_H_
#define DZ_SRP_SRP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/srp/bignum.h"

namespace dz::srp {

// The multiplier k of the sign-in handshake, shared with the sign-in client:
// k = H(N | PAD(g)) of RFC 5054 for the 2048-bit group (id 3) with SHA-256,
// i.e. g padded to the length of N. Its leading hexadecimal digit is 0, so it
// is written with 63 digits. The engine's own default (no k supplied) hashes
// g unpadded instead, which gives a different value; the handshake therefore
// always supplies this one.
inline constexpr char kSignInMultiplierHex[] =
    "5b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";

// The group of the sign-in handshake.
inline constexpr int kSignInGroupId = 3;

// The minimum size of a freshly drawn ephemeral secret, in bytes.
inline constexpr int kMinExponentSize = 32;

// The session key size (SHA-256).
inline constexpr size_t kKeySize = 32;

// One SRP group; immutable once the table is built.
struct Group {
  Group() = default;
  Group(BigNum g, BigNum n, std::string label, int exponent_size);

  BigNum g;
  BigNum n;
  std::string Label;
  int ExponentSize = 0;

  // Derived once per group: Montgomery form of n, and
  // H(H(bytes(N)) XOR H(bytes(g))) for M.
  std::shared_ptr<BN_MONT_CTX> mont;
  std::string groupHash;
};

// The RFC 5054 group with this id (3 to 7), or nullptr.
const Group* GetGroup(int id);

// Removes every space, then a leading "0x" when more than one character
// remains, and parses the rest as hexadecimal. A text that does not parse
// gives whatever the parse left (zero for an empty or malformed text).
BigNum NumberFromString(std::string_view text);

// Fills the span with cryptographically secure random bytes.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
RandomSource SystemRandom();

class SRP {
 public:
  SRP(SRP&&) = default;
  SRP& operator=(SRP&&) = default;

  // B for a server, A for a client (computed first when still zero; an error
  // there gives zero).
  BigNum EphemeralPublic();

  // False without a group, with g zero, with x mod N zero, or with
  // gcd(x, N) not 1 (for the table's prime moduli the same as x mod N zero).
  bool IsPublicValid(const BigNum& x) const;

  // Stores the peer's public value (A on a server, B on a client). An invalid
  // value marks the exchange bad, discards the key and fails with "invalid
  // public exponent".
  Status SetOthersPublic(const BigNum& x);

  // The 32-byte session key K = H(bytes(S)); cached once computed.
  Result<std::string> Key();

  // M = H(groupHash | H(user) | salt | bytes(A) | bytes(B) | K); cached once
  // computed (later calls return it whatever they pass).
  Result<std::string> M(std::string_view salt, std::string_view username);

  // H(bytes(A) | M | K); cached once computed. A client gets it only after
  // proving the server, which this engine never does.
  Result<std::string> ClientProof();

  // Whether `proof` equals ClientProof(), compared in constant time.
  bool GoodClientProof(std::string_view proof);

  bool isServer() const { return isServer_; }
  bool badState() const { return badState_; }

 private:
  friend Result<SRP> newSRP(bool isServer, const Group* group, const BigNum& secret,
                            const BigNum* k, RandomSource random);
  SRP(bool isServer, const Group* group, RandomSource random);

  void generateMySecret();
  Status makeLittleK();
  Status makeA();
  Status makeB();
  Status calculateU();
  bool isUValid();

  const Group* group_ = nullptr;
  BigNum ephemeralPrivate_;
  BigNum ephemeralPublicA_;
  BigNum ephemeralPublicB_;
  BigNum x_;
  BigNum v_;
  std::optional<BigNum> u_;
  BigNum k_;
  BigNum premasterKey_;
  std::optional<std::string> key_;
  bool isServer_ = false;
  bool badState_ = false;
  bool isServerProved_ = false;
  std::optional<std::string> m_;
  std::optional<std::string> cProof_;
  RandomSource random_;
};

// Creates the state of one role: `secret` is v for a server and x for a
// client; `k` may be nullptr, and then k = H(bytes(N) | bytes(g)). Draws the
// ephemeral secret from `random` (max(ExponentSize, 32) bytes) and computes B
// (server) or A (client); that step's error is returned.
Result<SRP> newSRP(bool isServer, const Group* group, const BigNum& secret, const BigNum* k,
                   RandomSource random = SystemRandom());

}  // namespace dz::srp

#endif  // DZ_SRP_SRP_H_
