// CPU time of one enforcement tick in a locked day after the grace, with
// 300 processes: once from the in-memory source (the loop's own work), once
// from /proc with 300 real children of this program running as a user (the
// loop's work plus listing and identifying every process of the machine),
// and once with the day read from a real core whose log holds 10,000 events
// (the whole tick as the agent runs it, but for /proc). The /proc one needs
// root and a machine without logind, where the users' processes are those
// of uid 1000 and above. The goal is under 3 ms per tick.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <filesystem>

#include "core/api/api.h"
#include "core/state/append.h"
#include "core/log/secret_store.h"
#include "desktop/agent/day_source.h"
#include "desktop/agent/enforce.h"
#include "desktop/agent/tests/enforce_doubles.h"
#include "platform/process_double.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr int kProcesses = 300;
constexpr int kEvents = 10'000;
constexpr int64_t kMondayUtc = 1'797'206'400'000;  // 2026-12-14 00:00 UTC
constexpr int64_t kEventSpacingMs = 7 * 60'000;
const std::vector<std::string> kEssentialApps = {"linux:exe:coreutils|sleep", "linux:exe:app|app"};

fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "twk-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Runs ticks 300 ms apart on the clock; every program is allowed, so the
// process list stays the same from tick to tick.
void run_ticks(benchmark::State& state, tarnwick_platform::FakeClock& clock, DaySource& day,
               tarnwick_platform::ProcessSource& processes) {
  RecordingPolicies policies;
  RecordingLauncher launcher;
  RecordingStatus status;
  RecordingLog log;
  const fs::path data = make_temp_folder();
  Enforcer enforcer({day, clock, processes, policies, launcher, status, log}, "/opt/tarnwick",
                    data);
  enforcer.start();
  clock.advance_ms(kGraceMs);
  for (auto _ : state) {
    enforcer.tick();
    clock.advance_ms(300);
  }
  fs::remove_all(data);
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

// A profile whose log holds kEvents events seven minutes apart: mostly
// heartbeats, with passes and a habit's completions between them; the key
// goal stays open, so the day ends locked. Returns the time after the last.
int64_t fill_long_log(const std::shared_ptr<tarnwick_core::Core>& core) {
  using tarnwick_core::EventKind;
  const std::string create =
      R"({"cmd":"create_profile","label":"PC","config":)" + config_json() + "}";
  if (tarnwick_core::handle_request(core, kMondayUtc, 0, {}, create) != R"({"type":"ok"})") {
    std::abort();
  }
  auto locked = core->lock();
  int64_t t = kMondayUtc;
  for (int i = 3; i < kEvents; ++i) {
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
  return t + 60'000;
}

void BM_TickOnCoreWithLongLog(benchmark::State& state) {
  const fs::path folder = make_temp_folder();
  {
    auto core = tarnwick_core::open_core(folder / "core.db",
                                         std::make_shared<tarnwick_core::MemorySecretStore>())
                    .value();
    CoreService service(core);
    tarnwick_platform::FakeClock clock;
    clock.set_wall_ms(fill_long_log(core));
    CoreDaySource day(service, clock);
    if (day.day(day.clock_tick()).value_or(DayView{}).kind != DayKind::locked) {
      state.SkipWithError("the long log does not end in a locked day");
    } else {
      tarnwick_platform::InMemoryProcessSource processes;
      start_allowed_apps(processes);
      run_ticks(state, clock, day, processes);
    }
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_TickOnCoreWithLongLog)->Unit(benchmark::kMillisecond);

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

void BM_TickFromProc(benchmark::State& state) {
  if (::getuid() != 0 || sd_booted() > 0) {
    state.SkipWithError("needs root on a machine without logind");
    return;
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(start_as_user(1000, "/usr/bin/sleep"));
  }
  {
    tarnwick_platform::PackageOwners owners;
    tarnwick_platform::DesktopEntries entries(tarnwick_platform::default_desktop_entry_folders(),
                                              owners);
    tarnwick_platform::LinuxProcessSource processes(tarnwick_platform::UserSessions{}, owners,
                                                    entries);
    processes.identify(processes.snapshot().front());  // loads the package lists once
    run_ticks_in_a_locked_day(state, processes);
  }
  for (pid_t pid : children) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_TickFromProc)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick_agent

BENCHMARK_MAIN();
