// What the stores cost where it matters:
//  - opening the keyed verifier database, next to the one PBKDF2-HMAC-SHA512
//    of 256,000 iterations that SQLCipher must spend on it (the floor);
//  - 10,000 users arriving the way the synchronisation engine writes them:
//    one Insert into the verifier database and one InsertUser into the
//    random-key database per user, each its own batch.
//
// Run from a release or RelWithDebInfo build:
//   build/default/bench/db/db_bench --benchmark_counters_tabular=true

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"

namespace dz::db {
namespace {

namespace fs = std::filesystem;

// A scratch folder for one benchmark, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "dz-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { fs::remove_all(path_); }
  std::string Sub(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

constexpr char kRKeyHex[] = "000102030405060708090a0b0c0d0e0fa0b1c2d3e4f5061728394a5b6c7d8e9f";

// The platform's file-protection steps are not what is measured.
FileProtectionOps NoPlatform() {
  return FileProtectionOps{.add_cert = [](const std::string&, const std::string&) { return Ok(); },
                           .apply_acl = [](const std::string&, bool, bool,
                                           std::span<const crypto::AccessEntry>) { return Ok(); }};
}

void SetKey(crypto::Protector& key) {
  std::string bytes(32, '\0');
  for (size_t i = 0; i < 32; ++i)
    bytes[i] = static_cast<char>(std::stoi(std::string(kRKeyHex + 2 * i, 2), nullptr, 16));
  if (!key.Set(bytes)) std::abort();
}

// SQLCipher 4's page-key derivation: PBKDF2-HMAC-SHA512, 256,000 iterations,
// the passphrase and the file's 16-byte salt, a 32-byte key.
void Pbkdf2Sha512_256k() {
  static const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(kRKeyHex, sizeof kRKeyHex - 1, salt, sizeof salt, 256000, EVP_sha512(),
                    sizeof out, out);
  benchmark::DoNotOptimize(out);
}

void BM_Pbkdf2Sha512_256k(benchmark::State& state) {
  for (auto _ : state) Pbkdf2Sha512_256k();
}
BENCHMARK(BM_Pbkdf2Sha512_256k)->Unit(benchmark::kMillisecond)->Iterations(10);

// InitWithPath on an existing keyed file (open, key, schema script) timed
// against the bare key derivation in the same iteration, so that the ratio
// survives a machine whose speed drifts while the benchmark runs.
void BM_OpenKeyedVerifierDb(benchmark::State& state) {
  Scratch scratch;
  utils::ConfigStore config(
      [&](std::string_view n) -> Result<std::string> { return scratch.Sub(n); });
  crypto::Protector key;
  SetKey(key);
  const std::string path = scratch.Sub("verifier.db");
  if (!verifierDb(config, NoPlatform()).InitWithPath(key, path)) std::abort();
  double open_seconds = 0, kdf_seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    verifierDb db(config, NoPlatform());
    if (!db.InitWithPath(key, path)) state.SkipWithError("open failed");
    auto t1 = std::chrono::steady_clock::now();
    Pbkdf2Sha512_256k();
    auto t2 = std::chrono::steady_clock::now();
    open_seconds += std::chrono::duration<double>(t1 - t0).count();
    kdf_seconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = 1000 * open_seconds / n;
  state.counters["pbkdf2_ms"] = 1000 * kdf_seconds / n;
  state.counters["open/pbkdf2"] = open_seconds / kdf_seconds;
}
BENCHMARK(BM_OpenKeyedVerifierDb)->Unit(benchmark::kMillisecond)->Iterations(20);

// The time of each store is kept apart: the verifier database is keyed (every
// page encrypted and authenticated), the random-key database is not.
void BM_SyncInsert10kUsers(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int users = static_cast<int>(state.range(0));
  Clock::duration in_verifier{}, in_random{};
  for (auto _ : state) {
    state.PauseTiming();
    Scratch scratch;
    utils::ConfigStore config(
        [&](std::string_view n) -> Result<std::string> { return scratch.Sub(n); });
    crypto::Protector key;
    SetKey(key);
    verifierDb verifier(config, NoPlatform());
    randomDb random;
    if (!verifier.InitWithPath(key, scratch.Sub("verifier.db")) ||
        !random.InitWithPath(scratch.Sub("random.db"))) {
      state.SkipWithError("init failed");
      break;
    }
    state.ResumeTiming();
    for (int i = 0; i < users; ++i) {
      const std::string id = "user-" + std::to_string(i);
      const std::string name = "name" + std::to_string(i);
      // A 2048-bit SRP verifier and a 16-byte salt, in hexadecimal.
      const UserCtx u{.UserID = id,
                      .Username = name,
                      .DisplayName = "Display " + name,
                      .HashType = "pbkdf2-sha256",
                      .HashMeta = "{\"iterations\":10000}",
                      .SrpVerifier = std::string(512, 'a'),
                      .SrpSalt = std::string(32, 'b'),
                      .UserStatus = "Active",
                      .UID = 1000 + i,
                      .GID = 100,
                      .TOTPKey = "JBSWY3DPEHPK3PXP",
                      .Privilege = "general",
                      .Version = 1};
      const RandomDbUserCtx r{id, name, u.DisplayName, true, u.HashType, u.HashMeta, 0};
      auto t0 = Clock::now();
      if (!verifier.Insert({u})) state.SkipWithError("Insert failed");
      auto t1 = Clock::now();
      if (!random.InsertUser({r})) state.SkipWithError("InsertUser failed");
      auto t2 = Clock::now();
      in_verifier += t1 - t0;
      in_random += t2 - t1;
    }
  }
  const double n = static_cast<double>(users) * static_cast<double>(state.iterations());
  const double verifier_s = std::chrono::duration<double>(in_verifier).count();
  const double random_s = std::chrono::duration<double>(in_random).count();
  state.counters["users_per_s"] = n / (verifier_s + random_s);
  state.counters["Insert_ms"] = 1000 * verifier_s / n;
  state.counters["InsertUser_ms"] = 1000 * random_s / n;
}
BENCHMARK(BM_SyncInsert10kUsers)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace dz::db

BENCHMARK_MAIN();
