// Verifies a PIN against the PHC string this device writes (Argon2id, 64 MiB,
// 3 passes, 1 lane): the wait of one unlock attempt. The goal is between
// 50 ms and 1 s per verification: cheaper makes guessing a stolen log's
// secrets easier, dearer makes unlocking a chore. The floor is one bare
// Argon2id hash with the same cost, salt and text.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include "bench/floor_reporter.h"
#include "core/secrets/secret_hash.h"

namespace tarnwick_core {
namespace {

constexpr char kPin[] = "482915";

void BM_VerifySecret(benchmark::State& state) {
  const auto phc = hash_secret(AuthFactor::kPin, kPin);
  if (!phc) {
    state.SkipWithError(phc.error().message().c_str());
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(verify_secret(AuthFactor::kPin, kPin, *phc));
}
BENCHMARK(BM_VerifySecret)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareArgon2id(benchmark::State& state) {
  const std::array<uint8_t, 16> salt{};
  std::array<uint8_t, 32> hash{};
  const std::string pin = kPin;
  for (auto _ : state) {
    if (argon2id_hash_raw(3, 64 * 1024, 1, pin.data(), pin.size(), salt.data(), salt.size(),
                          hash.data(), hash.size()) != ARGON2_OK) {
      state.SkipWithError("argon2id failed");
      return;
    }
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnwick_core

int main(int argc, char** argv) {
  return tarnwick_bench::run_with_floors(
      argc, argv,
      {{"BM_VerifySecret/min_time:2.000", "BM_BareArgon2id/min_time:2.000", "secret verification",
        tarnwick_bench::Compare::kTime}});
}
