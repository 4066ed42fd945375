// AES-GCM seal and open of one 1 KiB pipe frame with a 32-byte session key.

#include <string>

#include <benchmark/benchmark.h>

#include "lib/crypto/keys.h"

namespace dz::crypto {
namespace {

const std::string kKey(32, '\x11');
const std::string kFrame(1024, 'f');

void BM_SealFrame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Encrypt(kFrame, kKey));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrame.size()));
}
BENCHMARK(BM_SealFrame);

void BM_OpenFrame(benchmark::State& state) {
  const std::string sealed = *Encrypt(kFrame, kKey);
  for (auto _ : state) benchmark::DoNotOptimize(Decrypt(sealed, kKey));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrame.size()));
}
BENCHMARK(BM_OpenFrame);

}  // namespace
}  // namespace dz::crypto

BENCHMARK_MAIN();
