// Verifies a PIN against the PHC string this device writes (Argon2id, 64 MiB,
// 3 passes, 1 lane): the wait of one unlock attempt. The goal is between
// 50 ms and 1 s per verification: cheaper makes guessing a stolen log's
// secrets easier, dearer makes unlocking a chore.
#include <benchmark/benchmark.h>

#include "core/secrets/secret_hash.h"

namespace tarnwick_core {
namespace {

void BM_VerifySecret(benchmark::State& state) {
  const auto phc = hash_secret(AuthFactor::kPin, "482915");
  if (!phc) {
    state.SkipWithError(phc.error().message().c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(verify_secret(AuthFactor::kPin, "482915", *phc));
}
BENCHMARK(BM_VerifySecret)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnwick_core

BENCHMARK_MAIN();
