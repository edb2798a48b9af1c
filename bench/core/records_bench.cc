// Reads and writes 10,000 realistic signed-event texts, and parses the same
// bytes with nlohmann-json (DOM) and simdjson (DOM), then prints our typed
// reader's time as a ratio to each. The goal is a ratio of at most 1 against
// nlohmann-json.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/floor_reporter.h"
#include "core/records/events.h"

namespace tarnwick_core {
namespace {

// Builds one set of event texts from integer indexes and gives the same strings to the typed
// reader, to both DOM parsers and, once read back into events, to the writer. Keys, ids and
// signatures in the texts are filler hex, so the events are no valid signed log and serve only to
// be read and written. Each loop covers the whole set per iteration, and main pairs the reader
// with the two parsers by benchmark name.
constexpr int kEvents = 10000;

// Steps a linear congruential generator once per digit, so a seed gives the same string on every
// run. The multiplication wraps modulo 2^64, which is well defined for unsigned integers.
std::string hex(uint64_t seed, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(length, '0');
  for (size_t i = 0; i < length; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top four bits, because the low bits of such a generator repeat after very short
    // periods. From seed 0 the first step leaves 1442695040888963407, whose top four bits are 1,
    // so the string starts with '1'.
    out[i] = kDigits[(seed >> 60) & 0xF];
  }
  return out;
}

Config sample_config() {
  Config c;
  c.schedule = Schedule{TimeOfDay{390}, TimeOfDay{1350}};
  c.permits_per_day = 3;
  c.permit_minutes = 5;
  c.permit_cooldown_minutes = 60;
  c.emergency_minutes = 15;
  c.emergency_penalty = 1;
  c.habit_penalty = true;
  c.free_days = 96;
  c.goals = {Goal{"read",
                  "Read 20 pages",
                  GoalKind::kKey,
                  30,
                  1,
                  {GoalMethod::kReadingPresence, GoalMethod::kPageOcr},
                  127,
                  {},
                  {}},
             Goal{"gym", "Exercise", GoalKind::kHabit, 0, 20, {GoalMethod::kPoseReps}, 31, {}, {}}};
  c.essential_apps = {"windows:exe:Microsoft Corporation|explorer.exe"};
  c.web_allowlist = {"wikipedia.org"};
  return c;
}

// The mix of a day's log: mostly heartbeats and day facts, some rule changes.
EventKind kind_for(int i) {
  // Of 10,000 events, each of the seven cases gets 1,000 and the heartbeats, for remainders 7 to
  // 9, get 3,000.
  switch (i % 10) {
    case 0:
      return EventKind{EventKind::ConfigChanged{sample_config(), 1765000000000 + i}};
    case 1:
      return EventKind{EventKind::DayPlanned{sample_config().goals}};
    case 2:
      return EventKind{EventKind::GoalCompleted{"read", GoalMethod::kReadingPresence, 90, 30}};
    case 3:
      return EventKind{EventKind::PassStarted{5}};
    case 4:
      return EventKind{EventKind::FocusStarted{"read"}};
    case 5:
      return EventKind{EventKind::MembersChanged{
          {Member{hex(i, 64), "age1" + hex(i + 1, 58), "Laptop", Role::kOwner, hex(i + 2, 64),
                  true},
           Member{hex(i + 3, 64), "age1" + hex(i + 4, 58), "Phone", Role::kGuardian, "", false}}}};
    case 6:
      return EventKind{
          EventKind::Decision{"req-" + std::to_string(i), true, hex(i, 64), EffectiveWhen::kNow}};
    default:
      return EventKind{EventKind::Heartbeat{}};
  }
}

std::vector<std::string> event_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < kEvents; ++i) {
    // Three authors take turns while the sequence number counts across all of them, so the first
    // author gets 1, 4, 7 and so on. The previous id is filler too, not the id of the event
    // before; index 0 is the one event without it.
    SignedEvent event{EventBody{hex(i % 3, 64), static_cast<uint64_t>(i + 1),
                                i == 0 ? std::nullopt : std::optional(hex(i + 7, 64)),
                                1765000000000 + i * 60000LL, kind_for(i)},
                      hex(i + 11, 128)};
    // emplace_back returns the new empty string, so the text is written straight into the vector.
    write_signed_event_json(event, texts.emplace_back());
  }
  return texts;
}

// The first call builds the texts and later calls return the same vector.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = event_texts();
  return all;
}

void BM_ReadSignedEvents(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : texts()) {
      auto event = read_signed_event_json(text);
      if (!event)
        state.SkipWithError(event.error().text().c_str());
      // Keeps the compiler from dropping a read whose result is otherwise unused.
      benchmark::DoNotOptimize(event);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ReadSignedEvents)->Unit(benchmark::kMillisecond);

void BM_WriteSignedEvents(benchmark::State& state) {
  // Parsed ahead of the loop, so that only writing is timed.
  std::vector<SignedEvent> events;
  for (const std::string& text : texts())
    events.push_back(*read_signed_event_json(text));
  std::string out;
  for (auto _ : state) {
    for (const SignedEvent& event : events) {
      // Clearing keeps the string's capacity, so once the longest text has been written the buffer
      // need not grow again.
      out.clear();
      write_signed_event_json(event, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_WriteSignedEvents)->Unit(benchmark::kMillisecond);

void BM_NlohmannDomParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& text : texts()) {
      // The tree is destroyed at the end of each pass, so freeing it counts in the time as well.
      auto dom = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(dom);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDomParse(benchmark::State& state) {
  // simdjson reads a little past the end of its input and needs padding there; the padded copies
  // are made before timing starts.
  std::vector<simdjson::padded_string> padded;
  for (const std::string& text : texts())
    padded.emplace_back(text);
  // One parser serves all texts and reuses its buffers. A parsed document points into them, so it
  // is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const simdjson::padded_string& text : padded) {
      auto doc = parser.parse(text);
      if (doc.error())
        state.SkipWithError("simdjson refused an event");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnwick_core

int main(int argc, char** argv) {
  using tarnwick_bench::Compare;
  // The names must match those the benchmarks report. These carry no suffix, since no benchmark
  // here sets an argument, real time or an iteration count.
  return tarnwick_bench::run_with_floors(
      argc, argv,
      {{"BM_ReadSignedEvents", "BM_NlohmannDomParse", "typed reader beside nlohmann's DOM parse",
        Compare::kTime},
       {"BM_ReadSignedEvents", "BM_SimdjsonDomParse", "typed reader beside simdjson's DOM parse",
        Compare::kTime}});
}
