// handle_request for `status` on logs of 10,000 and 100,000 events (a user
// of several years holds 100,000 and more): reading the request, rebuilding
// the timeline and the day's status from the whole log, and writing the
// reply, as the app's once-a-second poll costs the agent. Measured twice:
// with nothing changed since the previous call, and as the first call after
// an event was appended (every command that changes the day, every
// heartbeat and every replicated event is such a change). The floor is a
// bare pass over the same log's rule inputs. The goals: under 0.5 ms at
// 10,000 events and under 5 ms at 100,000, also after a change.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "bench/floor_reporter.h"
#include "core/api/api.h"
#include "core/log/secret_store.h"
#include "core/state/append.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_core {
namespace {

constexpr int64_t kStart = 1'797'206'400'000;  // Monday 2026-12-14 00:00 UTC
constexpr int64_t kMinuteMs = 60'000;
constexpr std::string_view kConfigJson =
    R"({"schedule":{"wake":{"minutes":420},"bedtime":{"minutes":1380}},"permits_per_day":3,)"
    R"("permit_minutes":5,"permit_cooldown_minutes":30,"emergency_minutes":30,)"
    R"("emergency_penalty":1,"habit_penalty":true,"goals":[{"id":"read","title":"Read",)"
    R"("kind":"key","target_minutes":25,"target_count":1,"methods":["focus_session"],)"
    R"("weekdays":127},{"id":"walk","title":"Walk","kind":"habit","target_minutes":0,)"
    R"("target_count":1,"methods":["honor_declaration"],"weekdays":127}],"free_days":64,)"
    R"("essential_apps":["windows:exe:Tarnwick SAS|tarnwick-app.exe"],"focus_apps":[],)"
    R"("web_allowlist":["example.org"]})";

// A profile whose log holds `events` events seven minutes apart: a day's
// focus sessions, completions and passes, with heartbeats between them.
class LongLog {
 public:
  explicit LongLog(int events) {
    core_ = open_core(folder_.path() / "core.db", std::make_shared<MemorySecretStore>()).value();
    const std::string create =
        R"({"cmd":"create_profile","label":"PC","config":)" + std::string(kConfigJson) + "}";
    if (handle_request(core_, kStart, 0, {}, create) != R"({"type":"ok"})")
      std::abort();
    auto state = core_->lock();
    int64_t t = kStart;
    if (!state->store.execute("BEGIN"))
      std::abort();
    for (int i = 3; i < events; ++i) {
      t += 7 * kMinuteMs;
      if (!append_own_event(*state, t, event_at(i)))
        std::abort();
    }
    if (!state->store.execute("COMMIT"))
      std::abort();
    now_ = t + kMinuteMs;
  }

  const std::shared_ptr<Core>& core() const { return core_; }
  int64_t now() const { return now_; }

 private:
  static EventKind event_at(int i) {
    switch (i % 10) {
      case 0:
        return {EventKind::FocusStarted{"read"}};
      case 1:
        return {EventKind::FocusEnded{"read"}};
      case 2:
        return {EventKind::GoalCompleted{"walk", GoalMethod::kHonorDeclaration, 100, 0}};
      case 3:
        return {EventKind::PassStarted{5}};
      default:
        return {EventKind::Heartbeat{}};
    }
  }

  tarnwick_platform::testing_support::ScratchDir folder_;
  std::shared_ptr<Core> core_;
  int64_t now_ = 0;
};

const LongLog& long_log(int events) {
  static std::map<int, std::unique_ptr<LongLog>> logs;
  auto& log = logs[events];
  if (!log)
    log = std::make_unique<LongLog>(events);
  return *log;
}

std::string status_reply(const LongLog& log) {
  return handle_request(log.core(), log.now(), 0, {}, R"({"cmd":"status"})");
}

void BM_StatusOnLongLog(benchmark::State& state) {
  const LongLog& log = long_log(static_cast<int>(state.range(0)));
  status_reply(log);  // nothing changes after this one
  for (auto _ : state) {
    std::string reply = status_reply(log);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_StatusOnLongLog)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_FirstStatusAfterChange(benchmark::State& state) {
  const LongLog& log = long_log(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    if (!record_heartbeat(*log.core(), log.now())) {
      state.SkipWithError("heartbeat refused");
      return;
    }
    state.ResumeTiming();
    std::string reply = status_reply(log);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_FirstStatusAfterChange)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The floor: one pass over the log's rule inputs, summing their times.
void BM_BarePass(benchmark::State& state) {
  const LongLog& log = long_log(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto locked = log.core()->lock();
    int64_t sum = 0;
    for (const RuleInput& input : events_in_order(locked->log))
      sum += input.at_ms;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BarePass)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_core

int main(int argc, char** argv) {
  using tarnwick_bench::Compare;
  return tarnwick_bench::run_with_floors(
      argc, argv,
      {{"BM_StatusOnLongLog/10000", "BM_BarePass/10000", "status, 10,000 events (goal: 0.5 ms)",
        Compare::kTime},
       {"BM_FirstStatusAfterChange/10000", "BM_BarePass/10000",
        "first status after a change, 10,000 events (goal: 0.5 ms)", Compare::kTime},
       {"BM_StatusOnLongLog/100000", "BM_BarePass/100000", "status, 100,000 events (goal: 5 ms)",
        Compare::kTime},
       {"BM_FirstStatusAfterChange/100000", "BM_BarePass/100000",
        "first status after a change, 100,000 events (goal: 5 ms)", Compare::kTime}});
}
