// handle_request for `status` on a log of 10,000 events: reading the
// request, rebuilding the timeline and the day's status from the whole log,
// and writing the reply, as the app's once-a-second poll costs the agent.
// The goal is under 5 ms per request.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/api/api.h"
#include "core/state/append.h"
#include "core/log/secret_store.h"

namespace tarnwick_core {
namespace {

constexpr int kEvents = 10'000;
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

// A profile whose log holds kEvents events over about seven weeks: a day's
// focus sessions, completions and passes, with heartbeats between them.
class LongLog {
 public:
  LongLog() : dir_(std::filesystem::temp_directory_path() / "twk_api_bench") {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    core_ = open_core(dir_ / "core.db", std::make_shared<MemorySecretStore>()).value();
    const std::string create =
        R"({"cmd":"create_profile","label":"PC","config":)" + std::string(kConfigJson) + "}";
    if (handle_request(core_, kStart, 0, {}, create) != R"({"type":"ok"})")
      std::abort();
    auto state = core_->lock();
    int64_t t = kStart;
    for (int i = 3; i < kEvents; ++i) {
      t += 7 * kMinuteMs;
      if (!append_own_event(*state, t, event_at(i)))
        std::abort();
    }
    now_ = t + kMinuteMs;
  }
  ~LongLog() {
    core_.reset();
    std::filesystem::remove_all(dir_);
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

  std::filesystem::path dir_;
  std::shared_ptr<Core> core_;
  int64_t now_ = 0;
};

void BM_StatusOnLongLog(benchmark::State& state) {
  static const LongLog log;
  for (auto _ : state) {
    std::string reply = handle_request(log.core(), log.now(), 0, {}, R"({"cmd":"status"})");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_StatusOnLongLog)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_core

BENCHMARK_MAIN();
