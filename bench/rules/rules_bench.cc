// The day's status with the timeline rebuilt from the whole log, as every
// command and every 300 ms enforcement tick computes it, on logs of 1,000,
// 10,000 and 50,000 events of a realistic mix: heartbeats every 15 minutes
// from 4 devices, and each day a plan, passes, a focus session, completions,
// now and then an emergency, a grant and a change of the rules.
//
// The floor is a plain pass over the same rule inputs (summing `at_ms`),
// printed beside each figure with the ratio. The goals: the status within 20
// times that floor at 100,000 events, and under 5 ms per call, so that the
// enforcement tick stays under 2% of one core.
// The whole status of a log (taking the rule inputs from it as well) is
// measured beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/floor_reporter.h"
#include "core/log/event_log.h"
#include "core/rules/clock.h"
#include "core/rules/rules.h"
#include "core/rules/timeline.h"

namespace tarnwick_core {
namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr int kDevices = 4;
const int64_t kToday = days_from_civil({2026, 12, 17}) * kDayMs;
const int64_t kNow = kToday + 14 * 60 * kMinuteMs;

Goal bench_goal(std::string id, GoalKind kind) {
  return Goal{std::move(id),
              "Goal",
              kind,
              30,
              1,
              {GoalMethod::kFocusSession, GoalMethod::kHonorDeclaration},
              127,
              {"windows:exe:Signer|reader.exe"},
              {"read.org"}};
}

Config bench_config(uint8_t permits) {
  Config c;
  c.schedule = {TimeOfDay{390}, TimeOfDay{1350}};
  c.permits_per_day = permits;
  c.permit_minutes = 10;
  c.permit_cooldown_minutes = 60;
  c.emergency_minutes = 30;
  c.emergency_penalty = 1;
  c.habit_penalty = true;
  c.goals = {bench_goal("read", GoalKind::kKey), bench_goal("walk", GoalKind::kHabit)};
  c.free_days = 64;
  c.essential_apps = {"windows:exe:Microsoft Corporation|explorer.exe"};
  c.focus_apps = {"windows:exe:Signer|notes.exe"};
  c.web_allowlist = {"wikipedia.org"};
  c.weekly_bonus_permits = 2;
  return c;
}

struct Planned {
  int64_t at_ms;
  int device;
  EventKind kind;
};

// The events of the day that starts at 06:30 of `midnight`, up to `until`.
void add_day(int64_t midnight, int day_index, int64_t until, std::vector<Planned>& out) {
  const auto at = [&](int hour, int minute) { return midnight + (hour * 60 + minute) * kMinuteMs; };
  const auto add = [&](int64_t at_ms, int device, EventKind kind) {
    if (at_ms <= until)
      out.push_back({at_ms, device, std::move(kind)});
  };
  for (int64_t t = midnight; t < midnight + kDayMs; t += 15 * kMinuteMs) {
    for (int device = 0; device < kDevices; ++device)
      add(t + device * 1000, device, EventKind{EventKind::Heartbeat{}});
  }
  add(at(7, 0), 0, EventKind{EventKind::DayPlanned{{bench_goal("read", GoalKind::kKey)}}});
  add(at(8, 0), 0, EventKind{EventKind::FocusStarted{"read"}});
  add(at(8, 40), 0, EventKind{EventKind::FocusEnded{"read"}});
  add(at(8, 40) + 1, 0,
      EventKind{EventKind::GoalCompleted{"read", GoalMethod::kFocusSession, 100, 40}});
  add(at(10, 0), 0, EventKind{EventKind::PassStarted{10}});
  add(at(16, 0), 0, EventKind{EventKind::PassStarted{10}});
  add(at(18, 0), 0,
      EventKind{EventKind::GoalCompleted{"walk", GoalMethod::kHonorDeclaration, 100, 0}});
  if (day_index % 7 == 3)
    add(at(12, 0), 1, EventKind{EventKind::GrantPermit{15}});
  if (day_index % 10 == 5)
    add(at(21, 0), 0, EventKind{EventKind::EmergencyStarted{}});
  if (day_index % 15 == 0) {
    const uint8_t permits = day_index % 30 == 0 ? 3 : 2;
    add(at(20, 0), 0, EventKind{EventKind::ConfigChanged{bench_config(permits), 0}});
  }
}

// The newest `count` events ending at kNow, held in an event log as the
// core holds them (with a rule configuration first).
EventLog make_log(size_t count) {
  std::vector<Planned> planned;
  for (int day = 0; planned.size() < count; ++day)
    add_day(kToday - day * kDayMs, day, kNow, planned);
  std::sort(planned.begin(), planned.end(),
            [](const Planned& a, const Planned& b) { return a.at_ms < b.at_ms; });
  planned.erase(planned.begin(), planned.end() - static_cast<std::ptrdiff_t>(count - 1));
  planned.insert(planned.begin(), {planned.front().at_ms - 1, 0,
                                   EventKind{EventKind::ConfigChanged{bench_config(3), 0}}});

  EventLog log;
  uint64_t seq[kDevices] = {};
  for (size_t i = 0; i < planned.size(); ++i) {
    SignedEvent event;
    event.body.author = std::string(64, static_cast<char>('a' + planned[i].device));
    event.body.seq = ++seq[planned[i].device];
    event.body.at_ms = planned[i].at_ms;
    event.body.kind = std::move(planned[i].kind);
    char id[32];
    std::snprintf(id, sizeof id, "%016zx", i * 2654435761u);
    log.accepted.emplace(id, std::move(event));
  }
  return log;
}

const EventLog& log_of(size_t count) {
  static std::map<size_t, EventLog> cache;
  auto found = cache.find(count);
  if (found == cache.end())
    found = cache.emplace(count, make_log(count)).first;
  return found->second;
}

const std::vector<RuleInput>& inputs_of(size_t count) {
  static std::map<size_t, std::vector<RuleInput>> cache;
  auto found = cache.find(count);
  if (found == cache.end())
    found = cache.emplace(count, events_in_order(log_of(count))).first;
  return found->second;
}

void BM_DayStatus(benchmark::State& state) {
  const std::vector<RuleInput>& inputs = inputs_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const ConfigTimeline timeline = build_config_timeline(inputs, false, 0);
    std::optional<Status> status = day_status(timeline, inputs, kNow, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_DayStatus)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

void BM_PlainPass(benchmark::State& state) {
  const std::vector<RuleInput>& inputs = inputs_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int64_t sum = 0;
    for (const RuleInput& input : inputs)
      sum += input.at_ms;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PlainPass)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// The whole computation of a command or a tick, with the rule inputs taken
// from the log as well.
void BM_CurrentStatus(benchmark::State& state) {
  const EventLog& log = log_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::optional<Status> status = current_status(log, kNow, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_CurrentStatus)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick_core

int main(int argc, char** argv) {
  std::vector<tarnwick_bench::FloorPair> pairs;
  for (const std::string size : {"1000", "10000", "50000", "100000"}) {
    pairs.push_back({"BM_DayStatus/" + size, "BM_PlainPass/" + size,
                     "day_status, " + size + " events (goal: 20x at 100000)",
                     tarnwick_bench::Compare::kTime});
    pairs.push_back({"BM_CurrentStatus/" + size, "BM_PlainPass/" + size,
                     "current_status, " + size + " events", tarnwick_bench::Compare::kTime});
  }
  return tarnwick_bench::run_with_floors(argc, argv, std::move(pairs));
}
