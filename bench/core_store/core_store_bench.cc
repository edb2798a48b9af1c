// Opening the core on stores of signed events (read, verify, apply) and
// appending this device's own events, each beside its floor measured in the
// same run: opening beside verifying the same signatures on every core (the
// verify rate), appending beside plain keyed SQLCipher inserts of the same
// rows (write-ahead log, synchronous FULL, one statement kept prepared).
// Goals: opening at 0.8x the verify rate or better, appending at 0.9x the
// plain inserts or better.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/floor_reporter.h"
#include "core/base/parallel.h"
#include "core/log/event_log.h"
#include "core/log/event_signature.h"
#include "core/log/event_store.h"
#include "core/state/append.h"
#include "core/state/core.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_core {
namespace {

// Times the core against baselines that do only the unavoidable part of the same work. For
// opening, a signed and chained log is built in memory and inserted into a database once per size;
// one benchmark opens that file while the other verifies the same events from memory. For
// appending, each side starts an iteration on a new database: one goes through append_own_event,
// the other feeds rows prepared from a signed log to a raw SQLite statement. All four report
// events per second, and main pairs them by name.
constexpr int64_t kStart = 1'700'000'000'000;
constexpr int kAppends = 10'000;

// The folder is made on first use and lasts until the program exits, so the paths kept in cached
// logs stay usable from one benchmark to the next.
const std::filesystem::path& bench_dir() {
  static const tarnwick_platform::testing_support::ScratchDir dir;
  return dir.path();
}

// A database name no earlier call of this run used, so that repetitions
// never reopen a file made under another key.
std::filesystem::path fresh_database() {
  static std::atomic<int> counter{0};
  return bench_dir() / ("fresh" + std::to_string(counter++) + ".db");
}

void remove_database(const std::filesystem::path& path) {
  // In write-ahead mode SQLite keeps two side files next to the database. Removing a file that
  // does not exist is no error, so it does not matter whether closing has already deleted them.
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path.string() + suffix);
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
      // Only multiples of 10 get here, and their remainders by 7 run 3, 6, 2, 5, 1, 4, 0, so each
      // configuration differs from the one before it.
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

// `count` events of one author, signed and chained, the first a genesis.
std::vector<SignedEvent> signed_log(size_t count) {
  // The key is random, so two calls give logs with different authors, ids and signatures.
  const crypto::Ed25519Signer author(crypto::random_secret32());
  const std::string author_id = crypto::hex_encode(author.public_key());
  std::vector<SignedEvent> events;
  std::optional<std::string> prev;
  for (size_t i = 0; i < count; ++i) {
    // The genesis names the author as the owner; kind_for takes over from index 1, so the first
    // configuration change is at index 10.
    EventKind kind = i == 0 ? EventKind{EventKind::MembersChanged{
                                  {Member{author_id, "age1", "PC", Role::kOwner, "", false}}}}
                            : kind_for(i);
    // The signature covers the body, so it stays empty until the body is complete. Index 2, for
    // example, gets sequence number 3, a time two seconds after kStart and the id of the event at
    // index 1.
    SignedEvent event{
        EventBody{author_id, i + 1, prev, kStart + static_cast<int64_t>(i) * 1000, std::move(kind)},
        {}};
    event.sig = sign_message(author, event_signing_message(event.body));
    // Must come before the move below, which leaves the event's contents unspecified.
    prev = event_id(event.body);
    events.push_back(std::move(event));
  }
  return events;
}

// A database of `count` events with its key store; built once per size.
struct StoredLog {
  std::filesystem::path path;
  std::shared_ptr<MemorySecretStore> secrets;
  std::vector<SignedEvent> events;
};

const StoredLog& stored_log(size_t count) {
  // References into a std::map survive later insertions, so a log returned earlier stays valid
  // when another size is added.
  static std::map<size_t, StoredLog> logs;
  auto found = logs.find(count);
  if (found != logs.end())
    return found->second;

  // The secret store is kept with the path because the timed opens must use the same secrets this
  // first open used.
  StoredLog log{bench_dir() / ("log" + std::to_string(count) + ".db"),
                std::make_shared<MemorySecretStore>(), signed_log(count)};
  auto core = open_core(log.path, log.secrets);
  if (!core)
    std::abort();
  // Declared after the core, so the lock is released before the core on return, and this
  // function's core is gone before any timed open.
  auto state = (*core)->lock();
  // The events go straight into the store, past the append path, so the genesis author is recorded
  // by hand. One transaction spans all inserts; without it every row would commit on its own.
  if (!state->store.meta_set("genesis_author", log.events.front().body.author) ||
      !state->store.execute("BEGIN"))
    std::abort();
  for (const SignedEvent& event : log.events) {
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
    // Checking the count keeps an open that accepted fewer events from passing as a fast one. The
    // core is local to the iteration, so its destruction is timed too.
    if (!core || (*core)->lock()->log.accepted.size() != count) {
      bench.SkipWithError("open_core failed");
      return;
    }
    benchmark::DoNotOptimize(core);
  }
  // The counter is multiplied by the iterations and divided by the time: 10,000 events over 4
  // iterations in 2 seconds give 20,000 per second.
  bench.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OpenCore)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of opening: the same signatures verified on every core, from
// signing messages made beforehand.
void BM_VerifyOnly(benchmark::State& bench) {
  const size_t count = static_cast<size_t>(bench.range(0));
  const StoredLog& log = stored_log(count);
  std::vector<crypto::Bytes> messages;
  for (const SignedEvent& event : log.events)
    messages.push_back(event_signing_message(event.body));
  for (auto _ : bench) {
    // Atomic because the calls below may run on several threads at once. They hold it by
    // reference, so parallel_for must not return before the last one ends.
    std::atomic<size_t> failed{0};
    parallel_for(count, [&](size_t i) {
      if (!verify_event_signature(log.events[i].body.author, log.events[i].sig, messages[i]))
        ++failed;
    });
    if (failed != 0) {
      bench.SkipWithError("a signature did not verify");
      return;
    }
  }
  bench.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
// Real time, because the calling thread's CPU time would leave out what other threads do.
BENCHMARK(BM_VerifyOnly)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppendOwnEvents(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::filesystem::path path = fresh_database();
    {
      auto core = open_core(path, std::make_shared<MemorySecretStore>());
      if (!core)
        std::abort();
      auto state = (*core)->lock();
      const std::string id = state->keys.device_id();
      // The device acts as its own genesis author. This and the genesis event are set up untimed,
      // so exactly kAppends appends are measured.
      state->log.genesis_author = id;
      if (!append_own_event(*state, kStart,
                            EventKind{EventKind::MembersChanged{
                                {Member{id, "age1", "PC", Role::kOwner, "", false}}}})) {
        std::abort();
      }
      bench.ResumeTiming();
      for (int i = 0; i < kAppends; ++i) {
        // The index is shifted by one, as in signed_log, where index 0 is the genesis: the first
        // timed event is a pass, and i = 9 gives the first configuration change.
        if (!append_own_event(*state, kStart + i, kind_for(static_cast<size_t>(i) + 1))) {
          bench.SkipWithError("append failed");
          return;
        }
      }
      // Paused before the block ends, so that releasing the lock and the core is not timed; the
      // files are removed only after that.
      bench.PauseTiming();
    }
    remove_database(path);
    bench.ResumeTiming();
  }
  bench.counters["events_per_second"] =
      benchmark::Counter(kAppends, benchmark::Counter::kIsIterationInvariantRate);
}
// One iteration already makes 10,000 appends. Fixing the count also adds "iterations:1" to the
// reported name, which main has to spell out.
BENCHMARK(BM_AppendOwnEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The rows appending writes: the events' columns and JSON, made beforehand.
struct PlainRow {
  std::string id;
  std::string author;
  int64_t seq;
  int64_t at_ms;
  std::string json;
};

std::vector<PlainRow> plain_rows() {
  std::vector<PlainRow> rows;
  // The genesis is among these rows, so there are kAppends in all.
  for (const SignedEvent& event : signed_log(kAppends)) {
    std::string json;
    write_signed_event_json(event, json);
    rows.push_back({event_id(event.body), event.body.author, static_cast<int64_t>(event.body.seq),
                    event.body.at_ms, std::move(json)});
  }
  return rows;
}

// Drops any rows returned and looks only at the result code. A string of several statements runs
// in order and stops at the first that fails.
bool run_sql(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Opens a keyed database with the store's schema for events.
sqlite3* open_plain_database(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
    std::abort();
  // The x'...' form with 64 hex digits gives SQLCipher a raw key, which skips deriving one from a
  // passphrase.
  const std::string key = "PRAGMA key = \"x'" + std::string(64, '7') + "'\";";
  // The key has to come first, before anything touches the file's contents. With FULL, each commit
  // syncs the write-ahead log; NORMAL would leave that to checkpoints and make the floor cheaper.
  if (!run_sql(db, key.c_str()) || !run_sql(db, "PRAGMA journal_mode = WAL;") ||
      !run_sql(db, "PRAGMA synchronous = FULL;") ||
      !run_sql(db,
               "CREATE TABLE events (id TEXT PRIMARY KEY, author TEXT NOT NULL, "
               "seq INTEGER NOT NULL, at_ms INTEGER NOT NULL, json BLOB NOT NULL, "
               "uploaded INTEGER NOT NULL DEFAULT 0);"
               "CREATE INDEX events_at ON events(at_ms);"
               "CREATE INDEX events_author_seq ON events(author, seq);"))
    std::abort();
  return db;
}

// The floor of appending: the same rows, one transaction each.
void BM_PlainKeyedInserts(benchmark::State& bench) {
  static const std::vector<PlainRow> rows = plain_rows();
  for (auto _ : bench) {
    bench.PauseTiming();
    const std::filesystem::path path = fresh_database();
    sqlite3* db = open_plain_database(path);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR IGNORE INTO events (id, author, seq, at_ms, json) "
                           "VALUES (?1, ?2, ?3, ?4, ?5)",
                           -1, &insert, nullptr) != SQLITE_OK)
      std::abort();
    bench.ResumeTiming();
    for (const PlainRow& row : rows) {
      // SQLITE_STATIC makes SQLite use the row's memory without copying it, so the rows must stay
      // unchanged while bound; the static vector ensures that.
      sqlite3_bind_text(insert, 1, row.id.data(), static_cast<int>(row.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, row.author.data(), static_cast<int>(row.author.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, row.seq);
      sqlite3_bind_int64(insert, 4, row.at_ms);
      sqlite3_bind_blob(insert, 5, row.json.data(), static_cast<int>(row.json.size()),
                        SQLITE_STATIC);
      // With no BEGIN, each step commits its own row. OR IGNORE also ends in SQLITE_DONE for a
      // duplicate id, so this check catches errors but not skipped rows.
      if (sqlite3_step(insert) != SQLITE_DONE) {
        bench.SkipWithError("insert failed");
        return;
      }
      // A stepped statement refuses new bindings until it is reset.
      sqlite3_reset(insert);
    }
    bench.PauseTiming();
    // The statement goes first, since sqlite3_close fails and leaves the connection open while one
    // remains.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    remove_database(path);
    bench.ResumeTiming();
  }
  bench.counters["events_per_second"] =
      benchmark::Counter(kAppends, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PlainKeyedInserts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tarnwick_core

int main(int argc, char** argv) {
  using tarnwick_bench::Compare;
  // Each name carries its argument or iteration count, then "real_time", as the registrations
  // above produce them. Both sides of a pair handle the same number of events, so their rates
  // compare directly.
  return tarnwick_bench::run_with_floors(
      argc, argv,
      {{"BM_OpenCore/10000/real_time", "BM_VerifyOnly/10000/real_time",
        "open_core, 10,000 events (goal: 0.8x or better)", Compare::kRate},
       {"BM_OpenCore/100000/real_time", "BM_VerifyOnly/100000/real_time",
        "open_core, 100,000 events (goal: 0.8x or better)", Compare::kRate},
       {"BM_AppendOwnEvents/iterations:1/real_time", "BM_PlainKeyedInserts/iterations:1/real_time",
        "appending 10,000 own events (goal: 0.9x or better)", Compare::kRate}});
}
