// CPU time of one enforcement tick in a locked day after the grace, with
// 300 processes: once from the in-memory source (the loop's own work), once
// from /proc with 300 real children of this program running as a user (the
// loop's work plus listing and identifying every process of the machine;
// again with the kernel's process events where they can be had, so that a
// tick looks only at what changed),
// and once with the day read from a real core whose log holds 10,000 or
// 100,000 events (the whole tick as the agent runs it, but for /proc). The
// /proc one needs root and a machine without logind, where the users'
// processes are those of uid 1000 and above; it closes nothing, so other
// users' programs are safe. The goal is under 1 ms per tick. Floors: a bare
// listing of /proc's process folders beside the /proc tick, and that listing
// with every process's program link and running file read (what a tick
// without process events must at least do), a bare pass over the log's rule inputs beside the tick
// on the core.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "bench/floor_reporter.h"
#include "core/api/api.h"
#include "core/log/secret_store.h"
#include "core/state/append.h"
#include "desktop/agent/day_source.h"
#include "desktop/agent/enforce.h"
#include "desktop/agent/tests/enforce_doubles.h"
#include "platform/process_double.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr int kProcesses = 300;
constexpr int64_t kMondayUtc = 1'797'206'400'000;  // 2026-12-14 00:00 UTC
constexpr int64_t kEventSpacingMs = 7 * 60'000;
const std::vector<std::string> kEssentialApps = {"linux:exe:coreutils|sleep", "linux:exe:app|app"};

// Runs ticks 300 ms apart on the clock; every program is allowed, so the
// process list stays the same from tick to tick.
void run_ticks(benchmark::State& state, tarnwick_platform::FakeClock& clock, DaySource& day,
               tarnwick_platform::ProcessSource& processes) {
  RecordingPolicies policies;
  RecordingLauncher launcher;
  RecordingStatus status;
  RecordingLog log;
  const tarnwick_platform::testing_support::ScratchDir data;
  Enforcer enforcer({day, clock, processes, policies, launcher, status, log}, "/opt/tarnwick",
                    data.path());
  enforcer.start();
  clock.advance_ms(kGraceMs);
  for (auto _ : state) {
    enforcer.tick();
    clock.advance_ms(300);
  }
}

// A locked day set by hand, as the loop's own work needs it.
void run_ticks_in_a_locked_day(benchmark::State& state,
                               tarnwick_platform::ProcessSource& processes) {
  tarnwick_platform::FakeClock clock;
  clock.set_wall_ms(1'800'000'000'000);
  FakeDaySource day(clock);
  day.set_kind(DayKind::locked);
  day.set_essential(kEssentialApps);
  run_ticks(state, clock, day, processes);
}

void start_allowed_apps(tarnwick_platform::InMemoryProcessSource& processes) {
  for (int i = 0; i < kProcesses; ++i) {
    processes.start("/usr/lib/app/app" + std::to_string(i), {{"linux:exe:app|app"}, false});
  }
}

void BM_TickInMemory(benchmark::State& state) {
  tarnwick_platform::InMemoryProcessSource processes;
  start_allowed_apps(processes);
  run_ticks_in_a_locked_day(state, processes);
}
BENCHMARK(BM_TickInMemory);

std::string config_json() {
  std::string apps;
  for (const auto& app : kEssentialApps) {
    apps += (apps.empty() ? "\"" : ",\"") + app + "\"";
  }
  return R"({"schedule":{"wake":{"minutes":420},"bedtime":{"minutes":1380}},)"
         R"("permits_per_day":3,"permit_minutes":5,"permit_cooldown_minutes":30,)"
         R"("emergency_minutes":30,"emergency_penalty":1,"habit_penalty":true,"goals":[)"
         R"({"id":"read","title":"Read","kind":"key","target_minutes":25,"target_count":1,)"
         R"("methods":["focus_session"],"weekdays":127},{"id":"walk","title":"Walk",)"
         R"("kind":"habit","target_minutes":0,"target_count":1,)"
         R"("methods":["honor_declaration"],"weekdays":127}],"free_days":0,)"
         R"("essential_apps":[)" +
         apps + R"(],"focus_apps":[],"web_allowlist":[]})";
}

// A profile whose log holds `events` events seven minutes apart: mostly
// heartbeats, with passes and a habit's completions between them; the key
// goal stays open, so the day ends locked. Returns a time after the last.
int64_t fill_long_log(const std::shared_ptr<tarnwick_core::Core>& core, int events) {
  using tarnwick_core::EventKind;
  const std::string create =
      R"({"cmd":"create_profile","label":"PC","config":)" + config_json() + "}";
  if (tarnwick_core::handle_request(core, kMondayUtc, 0, {}, create) != R"({"type":"ok"})") {
    std::abort();
  }
  auto locked = core->lock();
  if (!locked->store.execute("BEGIN")) {
    std::abort();
  }
  int64_t t = kMondayUtc;
  for (int i = 3; i < events; ++i) {
    t += kEventSpacingMs;
    EventKind kind{EventKind::Heartbeat{}};
    if (i % 50 == 0) {
      kind = EventKind{EventKind::PassStarted{5}};
    } else if (i % 10 == 0) {
      kind = EventKind{
          EventKind::GoalCompleted{"walk", tarnwick_core::GoalMethod::kHonorDeclaration, 100, 0}};
    }
    if (!tarnwick_core::append_own_event(*locked, t, kind)) {
      std::abort();
    }
  }
  if (!locked->store.execute("COMMIT")) {
    std::abort();
  }
  // Noon of the day after the last event, in the day's plain locked state
  // whatever the hour of that event.
  return (t / 86'400'000 + 1) * 86'400'000 + 12 * 3'600'000;
}

// A core holding a long log, made once per size.
struct LongLogCore {
  explicit LongLogCore(int events)
      : core(tarnwick_core::open_core(folder.path() / "core.db",
                                      std::make_shared<tarnwick_core::MemorySecretStore>())
                 .value()),
        end_ms(fill_long_log(core, events)) {}

  tarnwick_platform::testing_support::ScratchDir folder;
  std::shared_ptr<tarnwick_core::Core> core;
  int64_t end_ms;
};

LongLogCore& long_log_core(int events) {
  static std::map<int, std::unique_ptr<LongLogCore>> cores;
  auto& core = cores[events];
  if (!core) {
    core = std::make_unique<LongLogCore>(events);
  }
  return *core;
}

void BM_TickOnCoreWithLongLog(benchmark::State& state) {
  LongLogCore& log = long_log_core(static_cast<int>(state.range(0)));
  CoreService service(log.core);
  tarnwick_platform::FakeClock clock;
  clock.set_wall_ms(log.end_ms);
  CoreDaySource day(service, clock);
  if (day.day(day.clock_tick()).value_or(DayView{}).kind != DayKind::locked) {
    state.SkipWithError("the long log does not end in a locked day");
    return;
  }
  tarnwick_platform::InMemoryProcessSource processes;
  start_allowed_apps(processes);
  run_ticks(state, clock, day, processes);
}
BENCHMARK(BM_TickOnCoreWithLongLog)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The floor of the tick on the core: one pass over the log's rule inputs.
void BM_BarePassOverLog(benchmark::State& state) {
  LongLogCore& log = long_log_core(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto locked = log.core->lock();
    int64_t sum = 0;
    for (const auto& input : tarnwick_core::events_in_order(locked->log)) {
      sum += input.at_ms;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BarePassOverLog)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Starts a program under the given user id and returns its process id.
pid_t start_as_user(uid_t uid, const char* program) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {program, "600", nullptr};
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
      ::execv(program, const_cast<char* const*>(argv));
    }
    ::_exit(127);
  }
  return pid;
}

// The real /proc source, except that it closes nothing: the machine's other
// users' programs are not this benchmark's to end.
class ListingOnly final : public tarnwick_platform::ProcessSource {
 public:
  explicit ListingOnly(tarnwick_platform::ProcessSource& source) : source_(source) {}

  std::vector<tarnwick_platform::ProcessEntry> snapshot() override { return source_.snapshot(); }
  tarnwick_platform::ProcessIdentity identify(
      const tarnwick_platform::ProcessEntry& entry) override {
    return source_.identify(entry);
  }
  void terminate(const tarnwick_platform::ProcessEntry&) override {}

 private:
  tarnwick_platform::ProcessSource& source_;
};

// Children that have not yet switched to the user are not listed, so on a
// loaded machine the first listings may miss some or all of them (a listing
// taken too early once came back empty, and taking its first entry was what
// ended this benchmark with std::bad_alloc). Waits up to 30 s for all.
bool wait_until_listed(tarnwick_platform::ProcessSource& processes, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (processes.snapshot().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Runs `measure` with kProcesses sleeping children running as uid 1000.
template <class Measure>
void with_user_children(benchmark::State& state, const Measure& measure) {
  if (::getuid() != 0 || sd_booted() > 0) {
    state.SkipWithError("needs root on a machine without logind");
    return;
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(start_as_user(1000, "/usr/bin/sleep"));
  }
  measure();
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// The /proc tick with the given process events (none: every listing reads
// all of /proc).
void tick_from_proc(benchmark::State& state,
                    std::unique_ptr<tarnwick_platform::ProcessEvents> events) {
  with_user_children(state, [&] {
    tarnwick_platform::PackageOwners owners;
    tarnwick_platform::DesktopEntries entries(tarnwick_platform::default_desktop_entry_folders(),
                                              owners);
    tarnwick_platform::LinuxProcessSource linux_processes(tarnwick_platform::UserSessions{}, owners,
                                                          entries, std::move(events));
    ListingOnly processes(linux_processes);
    if (!wait_until_listed(processes, kProcesses)) {
      state.SkipWithError("the children were not listed within 30 s");
      return;
    }
    processes.identify(processes.snapshot().front());  // loads the package lists once
    run_ticks_in_a_locked_day(state, processes);
  });
}

void BM_TickFromProc(benchmark::State& state) {
  tick_from_proc(state, nullptr);
}
BENCHMARK(BM_TickFromProc)->Unit(benchmark::kMicrosecond);

// The same with the kernel's process events, where they can be had (root in
// the system's first namespaces): a tick looks again only at what changed.
void BM_TickFromProcWithEvents(benchmark::State& state) {
  auto events = tarnwick_platform::ProcessEvents::open();
  if (!events) {
    state.SkipWithError(("no process events here: " + events.error()).c_str());
    return;
  }
  tick_from_proc(state, std::move(*events));
}
BENCHMARK(BM_TickFromProcWithEvents)->Unit(benchmark::kMicrosecond);

// Runs `count` over each process folder of /proc (open as `proc`) and
// sums what it returns, at every iteration, with the children running.
template <class Count>
void bare_proc_pass(benchmark::State& state, const Count& count) {
  with_user_children(state, [&] {
    for (auto _ : state) {
      size_t counted = 0;
      DIR* proc = ::opendir("/proc");
      while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
          counted += count(::dirfd(proc), entry->d_name);
        }
      }
      ::closedir(proc);
      benchmark::DoNotOptimize(counted);
    }
  });
}

// The floor of the /proc tick: reading the names of /proc's process folders
// once, as any way of learning which processes run must at least do.
void BM_BareProcListing(benchmark::State& state) {
  bare_proc_pass(state, [](int, const char*) { return size_t{1}; });
}
BENCHMARK(BM_BareProcListing)->Unit(benchmark::kMicrosecond);

// The floor of a tick that reads all of /proc: the listing, and the program
// link and running file of every process, without which a process that
// started another program in its place (or another file under the same
// path) would go unseen.
void BM_BareProcListingAndLinks(benchmark::State& state) {
  bare_proc_pass(state, [](int proc, const char* pid) {
    char target[4096];
    struct stat file {};
    const std::string path = std::string(pid) + "/exe";
    return size_t{::readlinkat(proc, path.c_str(), target, sizeof target) > 0 &&
                  ::fstatat(proc, path.c_str(), &file, 0) == 0};
  });
}
BENCHMARK(BM_BareProcListingAndLinks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick_agent

int main(int argc, char** argv) {
  using tarnwick_bench::Compare;
  return tarnwick_bench::run_with_floors(
      argc, argv,
      {{"BM_TickFromProc", "BM_BareProcListing", "tick on /proc, 300 processes (goal: 1 ms)",
        Compare::kTime},
       {"BM_TickFromProc", "BM_BareProcListingAndLinks",
        "tick on /proc beside the listing and every program link and file", Compare::kTime},
       {"BM_TickFromProcWithEvents", "BM_BareProcListing",
        "tick with process events, 300 processes (goal: 1 ms)", Compare::kTime},
       {"BM_TickOnCoreWithLongLog/10000", "BM_BarePassOverLog/10000",
        "tick on a core, 10,000 events", Compare::kTime},
       {"BM_TickOnCoreWithLongLog/100000", "BM_BarePassOverLog/100000",
        "tick on a core, 100,000 events", Compare::kTime}});
}
