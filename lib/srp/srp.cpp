/*
 * Runs one SRP-6a exchange in either role on OpenSSL big numbers. newSRP stores v or x, settles k,
 * draws the ephemeral secret and computes the object's own public value. SetOthersPublic then adds
 * the peer's value, after which Key derives u, the premaster secret and the session key. M needs
 * that key, and ClientProof needs both M and the key, so the calls have to come in that order.
 * Results are cached in optional members, and badState_ stops key derivation once a bad peer value
 * or a bad u has been seen.
 */
#include "lib/srp/srp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace dz::srp {
namespace {

// A scratch context for one big-number operation: Ctx().get() lives until the
// end of the full expression. One per thread would save an allocation, but a
// thread_local with a destructor crashes at thread exit in the mingw-w64
// (winpthreads) build, which ends every sign-in connection's thread.
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
std::unique_ptr<BN_CTX, CtxDeleter> Ctx() {
  std::unique_ptr<BN_CTX, CtxDeleter> ctx(BN_CTX_new());
  // Throwing here lets the callers pass Ctx().get() straight into an OpenSSL call without a null
  // check.
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

// Takes the oldest entry of this thread's OpenSSL error queue and clears the rest, so that a later
// failure does not report a leftover of this one.
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

Error OpenSslError() { return Error(OpenSslErrorText()); }

// Incremental SHA-256 whose writes report failures in the engine's words.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    // A constructor has no Status to return, so a failed setup is only remembered in ok_; Write
    // and Sum turn it into an error.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) ok_ = false;
  }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Writes `data`; on failure returns "<what>: <cause>".
  Status Write(std::string_view data, std::string_view what) {
    if (!ok_ || EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) {
      return Fail(Errorf("{}: {}", what, OpenSslErrorText()));
    }
    return Ok();
  }

  // Finalizes the digest, which ends the use of this object: neither Write nor a second Sum may
  // follow. The buffer starts at OpenSSL's largest digest size and shrinks to the length reported,
  // 32 bytes for SHA-256.
  Result<std::string> Sum() {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
      return Fail(OpenSslError());
    }
    out.resize(len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = true;
};

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr,
             EVP_sha256(), nullptr);
  return out;
}

// The largest of `first` and `rest`.
int maxInt(int first, std::initializer_list<int> rest) {
  // std::max on an empty initializer list is undefined, hence the fallback to `first`.
  return std::max(first, rest.size() == 0 ? first : std::max(rest));
}

// r = a^p mod N of the group. Secret exponents go through the constant-time
// ladder; both use the group's cached Montgomery context.
Status ModExp(BigNum& r, const BigNum& a, const BigNum& p, const Group& g, bool secret_exponent) {
  // The callers pass true for a, b, x and u*x + a. Only v^u passes false, because u is a hash of
  // the two public values.
  int ok = secret_exponent
               ? BN_mod_exp_mont_consttime(r.get(), a.get(), p.get(), g.n.get(), Ctx().get(),
                                           g.mont.get())
               : BN_mod_exp_mont(r.get(), a.get(), p.get(), g.n.get(), Ctx().get(), g.mont.get());
  if (ok != 1) return Fail(OpenSslError());
  return Ok();
}

}  // namespace

Group::Group(BigNum g_in, BigNum n_in, std::string label, int exponent_size)
    : g(std::move(g_in)), n(std::move(n_in)), Label(std::move(label)), ExponentSize(exponent_size) {
  // BN_MONT_CTX comes from a C allocator and needs its own deleter. The shared pointer lets copies
  // of a Group use one context.
  mont.reset(BN_MONT_CTX_new(), BN_MONT_CTX_free);
  if (!mont || BN_MONT_CTX_set(mont.get(), n.get(), Ctx().get()) != 1) throw std::bad_alloc();
  std::string hn = Sha256(n.Bytes());
  std::string hg = Sha256(g.Bytes());
  std::string x(hn.size(), '\0');
  // Both digests are 32 bytes long, so one index serves both; 0xA5 and 0x0F, for example, give
  // 0xAA.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(hn[i] ^ hg[i]);
  groupHash = Sha256(x);
}

BigNum NumberFromString(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ' ') s.push_back(c);
  }
  // The prefix is looked for after the spaces are gone: "0 x1 F" becomes "0x1F", then "1F", and
  // parses as 31.
  if (s.size() > 1 && s.starts_with("0x")) s.erase(0, 2);
  BigNum out;
  BigNum::ParseHex(s, out);
  return out;
}

RandomSource SystemRandom() {
  return [](std::span<uint8_t> out) -> Status {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Fail(OpenSslError());
    return Ok();
  };
}

SRP::SRP(bool isServer, const Group* group, RandomSource random)
    : group_(group), isServer_(isServer), random_(std::move(random)) {}

// The secret and k must be in place before the public value is made, since makeB reads both. A
// zero v therefore fails here, while a zero x goes unnoticed until Key refuses it.
Result<SRP> newSRP(bool isServer, const Group* group, const BigNum& secret, const BigNum* k,
                   RandomSource random) {
  SRP s(isServer, group, std::move(random));
  (isServer ? s.v_ : s.x_) = secret;
  if (k != nullptr) {
    s.k_ = *k;
  } else {
    (void)s.makeLittleK();  // a missing group is reported by the next step
  }
  s.generateMySecret();
  Status made = isServer ? s.makeB() : s.makeA();
  if (!made) return Fail(made.error());
  return s;
}

void SRP::generateMySecret() {
  int size = maxInt(kMinExponentSize, {group_ != nullptr ? group_->ExponentSize : 0});
  std::string bytes(static_cast<size_t>(size), '\0');
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  // Going on after a failure would build the secret from a buffer that may still hold its initial
  // zeros, and so could be guessed.
  if (Status got = random_(out); !got) {
    std::fprintf(stderr, "Failed to get random bytes: %s\n", got.error().message().c_str());
    std::abort();
  }
  ephemeralPrivate_ = BigNum::FromBytes(bytes);
  // OPENSSL_cleanse is used because a plain memset on a buffer about to be freed may be optimized
  // away.
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Hashes N and then g as minimal big-endian bytes, so g = 2 adds the single byte 0x02. Both ends
// must use the same k, or their keys differ.
Status SRP::makeLittleK() {
  if (group_ == nullptr) return Fail(Errorf("group not set"));
  Hasher h;
  if (auto w = h.Write(group_->n.Bytes(), "failed to write N to hasher"); !w) return w;
  if (auto w = h.Write(group_->g.Bytes(), "failed to write g to hasher"); !w) return w;
  auto sum = h.Sum();
  if (!sum) return Fail(sum.error());
  k_ = BigNum::FromBytes(*sum);
  return Ok();
}

Status SRP::makeA() {
  if (group_ == nullptr) return Fail(Errorf("group not set"));
  if (isServer_) return Fail(Errorf("only the client can make A"));
  if (ephemeralPrivate_.IsZero()) generateMySecret();
  return ModExp(ephemeralPublicA_, group_->g, ephemeralPrivate_, *group_, true);
}

Status SRP::makeB() {
  if (group_ == nullptr) return Fail(Errorf("group not set"));
  if (!isServer_) return Fail(Errorf("only the server can make B"));
  if (v_.IsZero()) return Fail(Errorf("v must be known before B can be calculated"));
  if (group_->n.IsZero()) return Fail(Errorf("something is wrong if modulus is zero"));
  // Zero stands for "not set". A k of zero would also drop v out of B altogether.
  if (k_.IsZero()) {
    if (Status made = makeLittleK(); !made) return made;
  }
  if (ephemeralPrivate_.IsZero()) generateMySecret();

  // B = ((k*v mod N) + (g^b mod N)) mod N
  BigNum kv, gb;
  if (BN_mod_mul(kv.get(), k_.get(), v_.get(), group_->n.get(), Ctx().get()) != 1) {
    return Fail(OpenSslError());
  }
  if (Status e = ModExp(gb, group_->g, ephemeralPrivate_, *group_, true); !e) return e;
  // BN_mod_add_quick requires both operands to be non-negative and below N, which the two modular
  // results above are. With N=23, g=5, k=3, v=8 and b=3, kv is 24 mod 23 = 1, gb is 125 mod 23 =
  // 10, and B is 11.
  if (BN_mod_add_quick(ephemeralPublicB_.get(), kv.get(), gb.get(), group_->n.get()) != 1) {
    return Fail(OpenSslError());
  }
  return Ok();
}

BigNum SRP::EphemeralPublic() {
  if (isServer_) {
    if (ephemeralPublicB_.IsZero() && !makeB()) return BigNum();
    return ephemeralPublicB_;
  }
  if (ephemeralPublicA_.IsZero() && !makeA()) return BigNum();
  return ephemeralPublicA_;
}

bool SRP::IsPublicValid(const BigNum& x) const {
  if (group_ == nullptr || group_->g.IsZero()) return false;
  // gcd(x, N) == 1 reduces to x mod N != 0: every N of the table is a prime
  // (RFC 5054's safe primes), so its only divisors are 1 and N. OpenSSL's
  // constant-time gcd would cost about as much as a modular exponentiation,
  // three times per handshake.
  BigNum r;
  // BN_nnmod gives a remainder from 0 to N-1, so 0, N and 2N are all refused. On a server such an
  // A would make S zero whatever v is, and the key would no longer depend on the password.
  return BN_nnmod(r.get(), x.get(), group_->n.get(), Ctx().get()) == 1 && !r.IsZero();
}

// Belongs before Key, whose cached results are not recomputed for a value stored later. Nothing
// clears badState_ again, so one invalid value ends the exchange for this object.
Status SRP::SetOthersPublic(const BigNum& x) {
  if (!IsPublicValid(x)) {
    badState_ = true;
    key_.reset();
    return Fail(Errorf("invalid public exponent"));
  }
  (isServer_ ? ephemeralPublicA_ : ephemeralPublicB_) = x;
  return Ok();
}

Status SRP::calculateU() {
  // A public value that was never set is zero and fails this test too, so it also catches a peer
  // value that has not arrived.
  if (!IsPublicValid(ephemeralPublicA_) || !IsPublicValid(ephemeralPublicB_)) {
    u_.reset();
    return Fail(Errorf("both A and B must be known to calculate u"));
  }
  Hasher h;
  // A comes first in both roles; otherwise the two ends would get different values of u.
  std::string ab = ephemeralPublicA_.Bytes() + ephemeralPublicB_.Bytes();
  if (auto w = h.Write(ab, "failed to write to hasher"); !w) return w;
  auto sum = h.Sum();
  if (!sum) return Fail(sum.error());
  u_ = BigNum::FromBytes(*sum);
  if (u_->IsZero()) return Fail(Errorf("u == 0, which is a bad thing"));
  return Ok();
}

// More than a test: in a bad state it also discards u_, so that no later step can use it.
bool SRP::isUValid() {
  if (!u_ || badState_) {
    u_.reset();
    return false;
  }
  return !u_->IsZero();
}

Result<std::string> SRP::Key() {
  // Returning the cached key before looking at badState_ works because SetOthersPublic discards
  // the key when it marks the exchange bad.
  if (key_) return *key_;
  if (badState_) return Fail(Errorf("we've got bad data"));
  if (group_ == nullptr) return Fail(Errorf("group not set"));
  if (group_->n.IsZero()) return Fail(Errorf("group has 0 modulus"));
  if (!isUValid()) {
    Status calculated = calculateU();
    if (!calculated) {
      return Fail(Errorf("failed to calculate u: {}", calculated.error().message()));
    }
    if (!u_) return Fail(Errorf("failed to calculate u: {}", "no u"));
  }
  // The first call asked whether u still had to be computed; this one decides whether the result
  // may be used.
  if (!isUValid()) {
    badState_ = true;
    return Fail(Errorf("invalid u"));
  }
  if (ephemeralPrivate_.IsZero()) {
    return Fail(Errorf("cannot make Key with my ephemeral secret"));
  }

  const BIGNUM* n = group_->n.get();
  BigNum s;
  if (isServer_ && !v_.IsZero() && !ephemeralPublicA_.IsZero()) {
    // S = ((v^u mod N) * A)^b mod N; u is public, b is secret.
    BigNum vu, base;
    // With N=23, v=8, u=2, A=4 and b=3: v^u is 64 mod 23 = 18, times A is 72 mod 23 = 3, and 3^3
    // mod 23 gives S = 4.
    if (Status e = ModExp(vu, v_, *u_, *group_, false); !e) return Fail(e.error());
    if (BN_mod_mul(base.get(), vu.get(), ephemeralPublicA_.get(), n, Ctx().get()) != 1) {
      return Fail(OpenSslError());
    }
    if (Status e = ModExp(s, base, ephemeralPrivate_, *group_, true); !e) return Fail(e.error());
  } else if (!isServer_ && !ephemeralPublicB_.IsZero() && !k_.IsZero() && !x_.IsZero()) {
    // S = ((B - k*(g^x mod N)) mod N)^(u*x + a) mod N, the inner modulo
    // Euclidean.
    BigNum gx, kgx, base, e;
    if (Status r = ModExp(gx, group_->g, x_, *group_, true); !r) return Fail(r.error());
    // The product k*g^x is not reduced, so the difference is often negative and BN_nnmod brings it
    // back into 0 to N-1. With N=23, B=11, k=3 and g^x=8, 11 - 24 = -13 becomes 10. With u=2, x=6
    // and a=4 the exponent is 16, and 10^16 mod 23 is 4, the same S as on the server.
    bool ok = BN_mul(kgx.get(), k_.get(), gx.get(), Ctx().get()) == 1 &&
              BN_sub(base.get(), ephemeralPublicB_.get(), kgx.get()) == 1 &&
              BN_nnmod(base.get(), base.get(), n, Ctx().get()) == 1 &&
              BN_mul(e.get(), u_->get(), x_.get(), Ctx().get()) == 1 &&
              BN_add(e.get(), e.get(), ephemeralPrivate_.get()) == 1;
    if (!ok) return Fail(OpenSslError());
    if (Status r = ModExp(s, base, e, *group_, true); !r) return Fail(r.error());
  } else {
    return Fail(Errorf("not enough is known to create Key"));
  }

  premasterKey_ = std::move(s);
  Hasher h;
  if (auto w = h.Write(premasterKey_.Bytes(), "failed to write premasterKey to hasher"); !w) {
    return Fail(w.error());
  }
  auto sum = h.Sum();
  if (!sum) return Fail(sum.error());
  if (sum->size() != kKeySize) {
    return Fail(Errorf("key size should be {}, but instead is {}", kKeySize, sum->size()));
  }
  key_ = std::move(*sum);
  return *key_;
}

Result<std::string> SRP::M(std::string_view salt, std::string_view username) {
  if (m_) return *m_;
  if (!key_) return Fail(Errorf("don't try to prove anything before you have the key"));

  Hasher h;
  // The order is part of the protocol: the peer must hash the same six items in the same sequence.
  // group_ needs no null check, because key_ is never set without a group.
  for (auto [data, what] : {
           std::pair<std::string, std::string_view>{group_->groupHash,
                                                    "failed to write group hash to hasher"},
           {Sha256(username), "failed to write u hash to hasher"},
           {std::string(salt), "failed to write salt to hasher"},
           {ephemeralPublicA_.Bytes(), "failed to write A to hasher"},
           {ephemeralPublicB_.Bytes(), "failed to write B to hasher"},
           {*key_, "failed to write key to hasher"},
       }) {
    if (auto w = h.Write(data, what); !w) return Fail(w.error());
  }
  auto sum = h.Sum();
  if (!sum) return Fail(sum.error());
  m_ = std::move(*sum);
  return *m_;
}

Result<std::string> SRP::ClientProof() {
  if (!isServer_ && !isServerProved_) {
    return Fail(Errorf("don't construct client proof until server is proved"));
  }
  if (cProof_) return *cProof_;
  // M and Key are not called from here to fill a gap, since M needs the salt and user name that
  // only the caller has.
  if (ephemeralPublicA_.IsZero() || !m_ || !key_) {
    return Fail(Errorf("not enough pieces in place to construct client proof"));
  }
  Hasher h;
  if (auto w = h.Write(ephemeralPublicA_.Bytes(), "failed to write A to hasher"); !w) {
    return Fail(w.error());
  }
  if (auto w = h.Write(*m_, "failed to write M to hasher"); !w) return Fail(w.error());
  if (auto w = h.Write(*key_, "failed to write key to hasher"); !w) return Fail(w.error());
  auto sum = h.Sum();
  if (!sum) return Fail(sum.error());
  cProof_ = std::move(*sum);
  return *cProof_;
}

bool SRP::GoodClientProof(std::string_view proof) {
  auto mine = ClientProof();
  // An error from ClientProof counts as a mismatch, so a check made before M simply returns false.
  // The sizes must match first because CRYPTO_memcmp reads proof.size() bytes from both buffers.
  if (!mine || mine->size() != proof.size()) return false;
  // CRYPTO_memcmp ORs the XOR of every pair and tests the total once.
  return CRYPTO_memcmp(mine->data(), proof.data(), proof.size()) == 0;
}

}  // namespace dz::srp
