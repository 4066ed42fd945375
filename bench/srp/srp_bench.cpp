// The server side of one SRP sign-in against the modular exponentiations it
// cannot avoid (g^b, v^u and (v^u*A)^b on the 2048-bit group with 256-bit
// exponents), run with the same OpenSSL primitives and Montgomery context.
// The difference is the engine's own overhead: hashing, validity checks,
// conversions, allocation.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include "lib/srp/srp.h"

namespace dz::srp {
namespace {

BigNum RandomBits(int bytes) {
  std::string buf(static_cast<size_t>(bytes), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), bytes);
  return BigNum::FromBytes(buf);
}

struct Fixture {
  const Group* group = GetGroup(kSignInGroupId);
  BigNum k = NumberFromString(kSignInMultiplierHex);
  BigNum v;
  BigNum a_public;
  BN_CTX* ctx = BN_CTX_new();

  Fixture() {
    BN_mod_exp(v.get(), group->g.get(), RandomBits(32).get(), group->n.get(), ctx);
    BN_mod_exp(a_public.get(), group->g.get(), RandomBits(32).get(), group->n.get(), ctx);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_SrpServerSignIn(benchmark::State& state) {
  Fixture& f = F();
  const std::string salt(16, 's');
  const std::string proof(32, 'p');
  for (auto _ : state) {
    auto server = newSRP(true, f.group, f.v, &f.k);
    (void)server->SetOthersPublic(f.a_public);
    benchmark::DoNotOptimize(server->EphemeralPublic());
    benchmark::DoNotOptimize(server->Key());
    benchmark::DoNotOptimize(server->M(salt, "alice"));
    benchmark::DoNotOptimize(server->GoodClientProof(proof));
  }
}
BENCHMARK(BM_SrpServerSignIn)->Unit(benchmark::kMicrosecond);

void BM_ThreeRawModExp(benchmark::State& state) {
  Fixture& f = F();
  const BIGNUM* n = f.group->n.get();
  BN_MONT_CTX* mont = f.group->mont.get();
  BigNum b = RandomBits(32), u = RandomBits(32), r1, r2, r3;
  for (auto _ : state) {
    BN_mod_exp_mont_consttime(r1.get(), f.group->g.get(), b.get(), n, f.ctx, mont);  // g^b
    BN_mod_exp_mont(r2.get(), f.v.get(), u.get(), n, f.ctx, mont);                   // v^u
    BN_mod_exp_mont_consttime(r3.get(), r2.get(), b.get(), n, f.ctx, mont);          // (..)^b
    benchmark::DoNotOptimize(r3.get());
  }
}
BENCHMARK(BM_ThreeRawModExp)->Unit(benchmark::kMicrosecond);

// For scale: the same three with the generic entry point and no cached
// Montgomery context.
void BM_ThreeGenericModExp(benchmark::State& state) {
  Fixture& f = F();
  const BIGNUM* n = f.group->n.get();
  BigNum b = RandomBits(32), u = RandomBits(32), r1, r2, r3;
  for (auto _ : state) {
    BN_mod_exp(r1.get(), f.group->g.get(), b.get(), n, f.ctx);
    BN_mod_exp(r2.get(), f.v.get(), u.get(), n, f.ctx);
    BN_mod_exp(r3.get(), r2.get(), b.get(), n, f.ctx);
    benchmark::DoNotOptimize(r3.get());
  }
}
BENCHMARK(BM_ThreeGenericModExp)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dz::srp

BENCHMARK_MAIN();
