// CPU time of one enforcement tick in a locked day after the grace, with
// 300 processes: once from the in-memory source (the loop's own work) and
// once from /proc with 300 real children of this program running as a user
// (the loop's work plus listing and identifying every process of the
// machine). The second needs root and a machine without logind, where the
// users' processes are those of uid 1000 and above.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/agent/enforce.h"
#include "desktop/agent/tests/enforce_doubles.h"
#include "platform/process_double.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr int kProcesses = 300;

fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "twk-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Runs ticks 300 ms apart on the clock; every program is allowed, so the
// process list stays the same from tick to tick.
void run_ticks(benchmark::State& state, tarnwick_platform::ProcessSource& processes) {
  tarnwick_platform::FakeClock clock;
  clock.set_wall_ms(1'800'000'000'000);
  FakeDaySource day(clock);
  day.set_kind(DayKind::locked);
  day.set_essential(std::vector<std::string>{"linux:exe:coreutils|sleep", "linux:exe:app|app"});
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

void BM_TickInMemory(benchmark::State& state) {
  tarnwick_platform::InMemoryProcessSource processes;
  for (int i = 0; i < kProcesses; ++i) {
    processes.start("/usr/lib/app/app" + std::to_string(i), {{"linux:exe:app|app"}, false});
  }
  run_ticks(state, processes);
}
BENCHMARK(BM_TickInMemory);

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
    run_ticks(state, processes);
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
