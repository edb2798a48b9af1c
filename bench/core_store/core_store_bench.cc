// Opening the core on stores of signed events (read, verify, apply) and
// appending this device's own events. Goal: 100,000 events open in under
// 2 s on an 8-core machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/state/append.h"
#include "core/state/core.h"
#include "core/log/event_log.h"
#include "core/log/event_signature.h"
#include "core/log/event_store.h"

namespace tarnwick_core {
namespace {

constexpr int64_t kStart = 1'700'000'000'000;

// A temporary folder for the benchmark's databases, removed at exit.
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "twk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
      std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& bench_dir() {
  static const BenchDir dir;
  return dir.path();
}

Config sample_config(uint8_t permits) {
  Config config;
  config.schedule = Schedule{TimeOfDay{390}, TimeOfDay{1350}};
  config.permits_per_day = permits;
  config.permit_minutes = 15;
  config.goals = {
      Goal{"read", "Read", GoalKind::kKey, 30, 1, {GoalMethod::kReadingPresence}, 127, {}, {}}};
  config.essential_apps = {"windows:exe:Tarnwick SAS|tarnwick-app.exe"};
  return config;
}

// A profile's log as peers would have made it: a genesis, then a mix of
// configuration changes, passes, goals and heartbeats from one author.
EventKind kind_for(size_t i) {
  switch (i % 10) {
    case 0:
      return EventKind{EventKind::ConfigChanged{sample_config(i % 7), kStart}};
    case 1:
    case 2:
      return EventKind{EventKind::PassStarted{15}};
    case 3:
      return EventKind{EventKind::GoalCompleted{"read", GoalMethod::kReadingPresence, 1, 30}};
    default:
      return EventKind{EventKind::Heartbeat{}};
  }
}

// A database of `count` events with its key store; built once per size.
struct StoredLog {
  std::filesystem::path path;
  std::shared_ptr<MemorySecretStore> secrets;
};

const StoredLog& stored_log(size_t count) {
  static std::map<size_t, StoredLog> logs;
  auto found = logs.find(count);
  if (found != logs.end())
    return found->second;

  StoredLog log{bench_dir() / ("log" + std::to_string(count) + ".db"),
                std::make_shared<MemorySecretStore>()};
  auto core = open_core(log.path, log.secrets);
  if (!core)
    std::abort();
  auto state = (*core)->lock();
  const crypto::Ed25519Signer author(crypto::random_secret32());
  const std::string author_id = crypto::hex_encode(author.public_key());
  if (!state->store.meta_set("genesis_author", author_id))
    std::abort();

  std::optional<std::string> prev;
  if (!state->store.execute("BEGIN"))
    std::abort();
  for (size_t i = 0; i < count; ++i) {
    EventKind kind = i == 0 ? EventKind{EventKind::MembersChanged{
                                  {Member{author_id, "age1", "PC", Role::kOwner, "", false}}}}
                            : kind_for(i);
    SignedEvent event{
        EventBody{author_id, i + 1, prev, kStart + static_cast<int64_t>(i) * 1000, std::move(kind)},
        {}};
    event.sig = sign_message(author, event_signing_message(event.body));
    prev = event_id(event.body);
    if (!store_insert_event(state->store, event))
      std::abort();
  }
  if (!state->store.execute("COMMIT"))
    std::abort();
  return logs.emplace(count, std::move(log)).first->second;
}

void BM_OpenCore(benchmark::State& bench) {
  const size_t count = static_cast<size_t>(bench.range(0));
  const StoredLog& log = stored_log(count);
  for (auto _ : bench) {
    auto core = open_core(log.path, log.secrets);
    if (!core || (*core)->lock()->log.accepted.size() != count) {
      bench.SkipWithError("open_core failed");
      return;
    }
    benchmark::DoNotOptimize(core);
  }
  bench.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpenCore)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppendOwnEvents(benchmark::State& bench) {
  constexpr int kAppends = 10'000;
  int round = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto core = open_core(bench_dir() / ("append" + std::to_string(round++) + ".db"),
                          std::make_shared<MemorySecretStore>());
    if (!core)
      std::abort();
    auto state = (*core)->lock();
    const std::string id = state->keys.device_id();
    state->log.genesis_author = id;
    if (!append_own_event(*state, kStart,
                          EventKind{EventKind::MembersChanged{
                              {Member{id, "age1", "PC", Role::kOwner, "", false}}}})) {
      std::abort();
    }
    bench.ResumeTiming();
    for (int i = 0; i < kAppends; ++i) {
      if (!append_own_event(*state, kStart + i, kind_for(static_cast<size_t>(i) + 1))) {
        bench.SkipWithError("append failed");
        return;
      }
    }
  }
  bench.counters["events_per_second"] =
      benchmark::Counter(kAppends, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AppendOwnEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tarnwick_core

BENCHMARK_MAIN();
