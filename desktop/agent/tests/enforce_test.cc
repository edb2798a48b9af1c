#include "desktop/agent/enforce.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/agent/logger.h"
#include "desktop/agent/tests/enforce_doubles.h"
#include "platform/files.h"
#include "platform/process_double.h"

extern char** environ;

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using tarnwick_platform::FakeClock;
using tarnwick_platform::InMemoryProcessSource;
using tarnwick_platform::ProcessIdentity;

constexpr int64_t kStartWallMs = 1'800'000'000'000;
constexpr const char* kInstall = "/opt/tarnwick/";

fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "twk-enforce-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// An enforcer over doubles, started at a fixed wall time with a blocked
// program (no app id) and the app already running.
template <typename Processes>
class EnforcerFixture : public testing::Test {
 protected:
  EnforcerFixture() {
    clock_.set_wall_ms(kStartWallMs);
    clock_.set_tick_ms(5'000'000);
    day_.set_kind(DayKind::locked);
  }
  ~EnforcerFixture() override { fs::remove_all(data_); }

  void start() { enforcer_.start(); }
  // Lets `ms` pass on both clocks, then runs one tick.
  void tick_after(int64_t ms) {
    clock_.advance_ms(ms);
    enforcer_.tick();
  }

  FakeClock clock_;
  FakeDaySource day_{clock_};
  Processes processes_;
  RecordingPolicies policies_;
  RecordingLauncher launcher_;
  RecordingStatus status_;
  RecordingLog log_;
  fs::path data_ = make_temp_folder();
  Enforcer enforcer_{{day_, clock_, processes_, policies_, launcher_, status_, log_},
                     kInstall,
                     data_,
                     {"accounts.google.com", "login.live.com"}};
};

class EnforcerTest : public EnforcerFixture<InMemoryProcessSource> {
 protected:
  EnforcerTest() {
    processes_.start("/opt/tarnwick/tarnwick-app", {});
    blocked_ = processes_.start("/home/bob/game", {});
  }
  bool blocked_closed() const {
    return std::find(processes_.terminated().begin(), processes_.terminated().end(), blocked_) !=
           processes_.terminated().end();
  }

  uint32_t blocked_ = 0;
};

TEST_F(EnforcerTest, NothingIsClosedInTheFirstSixtySeconds) {
  start();
  tick_after(0);
  EXPECT_EQ(status_.grace_until_ms, kStartWallMs + 60'000);
  tick_after(59'999);
  EXPECT_FALSE(blocked_closed());
  EXPECT_EQ(status_.grace_until_ms, kStartWallMs + 60'000);
  EXPECT_EQ(status_.blocked_app, std::nullopt);

  tick_after(1);  // exactly 60.000 s: no grace left
  EXPECT_TRUE(blocked_closed());
  EXPECT_EQ(status_.grace_until_ms, std::nullopt);
  EXPECT_EQ(status_.blocked_app, "game");
  EXPECT_EQ(status_.blocked_at_ms, kStartWallMs + 60'000);
  EXPECT_EQ(log_.lines.back(), "INFO app closed by policy");
}

TEST_F(EnforcerTest, GraceWindowCountsDownAndEndsAtSixtySeconds) {
  start();
  EXPECT_EQ(enforcer_.update_grace_window(false, 1000), 60'000);
  clock_.advance_ms(59'999);
  EXPECT_EQ(enforcer_.update_grace_window(false, 2000), 1);
  EXPECT_EQ(status_.grace_until_ms, 2001);
  clock_.advance_ms(1);
  EXPECT_EQ(enforcer_.update_grace_window(false, 3000), 0);
  EXPECT_EQ(status_.grace_until_ms, std::nullopt);
  EXPECT_EQ(enforcer_.update_grace_window(true, 3000), 0);
  EXPECT_EQ(enforcer_.update_grace_window(false, 4000), 60'000) << "cleared, so it starts again";
}

TEST_F(EnforcerTest, APassClearsTheFieldsAndAFreshGraceFollows) {
  start();
  tick_after(0);
  tick_after(60'000);
  ASSERT_TRUE(blocked_closed());
  const uint32_t again = processes_.start("/home/bob/game", {});

  day_.set_kind(DayKind::pass);
  tick_after(300);
  EXPECT_EQ(status_.grace_until_ms, std::nullopt);
  EXPECT_EQ(status_.blocked_app, std::nullopt);
  EXPECT_EQ(status_.blocked_at_ms, std::nullopt);

  day_.set_kind(DayKind::locked);
  tick_after(300);
  tick_after(59'999);
  EXPECT_EQ(processes_.terminated().size(), 1u) << "closed during the fresh grace";
  tick_after(1);
  EXPECT_EQ(processes_.terminated().back(), again);
}

TEST_F(EnforcerTest, MovesBetweenEnforcingStatesKeepTheGrace) {
  start();
  tick_after(0);
  day_.set_day(DayView{DayKind::focus, {}, {"a.example"}, {}});
  tick_after(30'000);
  day_.set_kind(DayKind::locked);
  tick_after(30'000);
  EXPECT_TRUE(blocked_closed());
}

TEST_F(EnforcerTest, NoProfileStandsDownButStillLaunchesAndBeats) {
  day_.set_no_profile();
  start();
  tick_after(0);
  EXPECT_FALSE(blocked_closed());
  EXPECT_EQ(status_.grace_until_ms, std::nullopt);
  EXPECT_EQ(policies_.lists, (std::vector<std::optional<std::vector<std::string>>>{std::nullopt}));
  EXPECT_EQ(day_.heartbeats, std::vector<int64_t>{kStartWallMs});
  tick_after(0);
  EXPECT_EQ(policies_.lists.size(), 1u) << "lists removed once";
}

// Lists one more process that has already ended by itself.
class ListsAnEndedProcess : public InMemoryProcessSource {
 public:
  std::vector<tarnwick_platform::ProcessEntry> snapshot() override {
    auto listed = InMemoryProcessSource::snapshot();
    listed.push_back({999, "/home/bob/Ended", 999});
    return listed;
  }
};

class EndedProcessTest : public EnforcerFixture<ListsAnEndedProcess> {};

TEST_F(EndedProcessTest, ClosingAProcessThatEndedStillRecordsIt) {
  start();
  tick_after(0);
  tick_after(60'000);
  EXPECT_EQ(processes_.terminated(), std::vector<uint32_t>{999});
  EXPECT_EQ(status_.blocked_app, "Ended");
  EXPECT_EQ(log_.lines.back(), "INFO app closed by policy");
}

TEST_F(EnforcerTest, WithoutAConfigurationNoProcessIsJudged) {
  day_.set_essential(std::nullopt);
  start();
  tick_after(0);
  tick_after(60'000);
  EXPECT_FALSE(blocked_closed());
  EXPECT_EQ(processes_.snapshots_taken(), 2) << "only the two app checks list processes";
}

TEST_F(EnforcerTest, TheAppCheckUsesTheTicksOwnListing) {
  processes_.start("/opt/tarnwick/tarnwick-app", {});
  start();
  tick_after(0);
  EXPECT_EQ(processes_.snapshots_taken(), 1) << "one listing for closing and the app check";
  EXPECT_TRUE(launcher_.launches.empty()) << "the app was in that listing";
}

TEST_F(EnforcerTest, SleepClosesEssentialAppsButNeverOwnPrograms) {
  const uint32_t essential =
      processes_.start("/usr/bin/soffice", {{"linux:exe:lo|soffice"}, false});
  const uint32_t system =
      processes_.start("/usr/bin/gnome-shell", {{"linux:exe:gs|gnome-shell"}, true});
  day_.set_essential(std::vector<std::string>{"linux:exe:LO|soffice"});
  start();
  tick_after(0);
  tick_after(60'000);
  EXPECT_TRUE(blocked_closed());
  EXPECT_EQ(processes_.terminated().size(), 1u) << "the essential app runs while locked";

  day_.set_kind(DayKind::sleep);
  tick_after(300);
  EXPECT_EQ(processes_.terminated().back(), essential);
  EXPECT_EQ(processes_.terminated().size(), 2u) << "the app and the system program keep running";
  EXPECT_EQ(std::count(processes_.terminated().begin(), processes_.terminated().end(), system), 0);
}

TEST_F(EnforcerTest, FocusAllowsItsAppsAndHoldsBrowsersToItsSites) {
  const uint32_t editor =
      processes_.start("/usr/bin/code", {{"linux:flatpak:com.visualstudio.code"}, false});
  day_.set_day(DayView{DayKind::focus, {"linux:flatpak:com.visualstudio.code"}, {"a.example"}, {}});
  start();
  tick_after(0);
  tick_after(60'000);
  EXPECT_TRUE(blocked_closed());
  EXPECT_EQ(std::count(processes_.terminated().begin(), processes_.terminated().end(), editor), 0);
  ASSERT_EQ(policies_.lists.size(), 1u);
  EXPECT_EQ(policies_.lists[0],
            (std::vector<std::string>{"a.example", "accounts.google.com", "login.live.com"}));

  day_.set_kind(DayKind::locked);
  tick_after(300);
  EXPECT_EQ(policies_.lists.back(), std::nullopt);
  EXPECT_EQ(std::count(processes_.terminated().begin(), processes_.terminated().end(), editor), 1);
}

struct DriftCase {
  int64_t wall_extra_ms;
  bool recorded;
};

class ClockJumpTest : public EnforcerTest, public testing::WithParamInterface<DriftCase> {};

TEST_P(ClockJumpTest, RecordsOnlyDriftsBeyondTwoMinutes) {
  start();
  tick_after(300);
  clock_.set_wall_ms(clock_.wall_ms() + GetParam().wall_extra_ms);
  tick_after(300);
  tick_after(300);
  const std::vector<int64_t> expected =
      GetParam().recorded ? std::vector<int64_t>{kStartWallMs + 600 + GetParam().wall_extra_ms}
                          : std::vector<int64_t>{};
  EXPECT_EQ(day_.clock_changes, expected);
}

INSTANTIATE_TEST_SUITE_P(Drifts, ClockJumpTest,
                         testing::Values(DriftCase{120'000, false}, DriftCase{120'001, true},
                                         DriftCase{-120'000, false}, DriftCase{-120'001, true},
                                         DriftCase{0, false}));

TEST_F(EnforcerTest, HeartbeatOnTheFirstTickThenAfterFifteenMinutes) {
  start();
  tick_after(0);
  tick_after(900'000);
  EXPECT_EQ(day_.heartbeats.size(), 1u) << "exactly 900 s is not more than 900 s";
  tick_after(1);
  EXPECT_EQ(day_.heartbeats, (std::vector<int64_t>{kStartWallMs, kStartWallMs + 900'001}));
}

TEST_F(EnforcerTest, AppCheckEveryFiveSecondsAndLaunchFailuresLogged) {
  processes_.terminate({100, "", 0});  // the running app ends
  launcher_.error = "nobody is signed in at the console";
  start();
  tick_after(0);
  tick_after(5'000);
  tick_after(1);
  EXPECT_EQ(launcher_.launches,
            (std::vector<std::string>{"/opt/tarnwick/tarnwick-app", "/opt/tarnwick/tarnwick-app"}));
  EXPECT_EQ(launcher_.arguments, std::vector<std::string>{"--background"});
  EXPECT_EQ(std::count(log_.lines.begin(), log_.lines.end(),
                       "WARN could not launch the UI error=nobody is signed in at the console"),
            2);
}

TEST_F(EnforcerTest, BasePolicyFailureIsLoggedOnceAndListsStillWork) {
  policies_.base_error = "read-only file system";
  day_.set_day(DayView{DayKind::focus, {}, {}, {}});
  start();
  tick_after(0);
  tick_after(300);
  EXPECT_EQ(policies_.base_writes, 1);
  EXPECT_EQ(log_.lines,
            std::vector<std::string>{
                "WARN could not apply the base browser policies error=read-only file system"});
  EXPECT_EQ(policies_.lists.size(), 1u);
}

TEST_F(EnforcerTest, AliveHoldsTheWallClockDigits) {
  start();
  tick_after(0);
  EXPECT_EQ(tarnwick_platform::read_file(data_ / "alive").value_or(std::nullopt),
            std::to_string(kStartWallMs));
  day_.set_kind(DayKind::free);
  clock_.set_wall_ms(-5);
  tick_after(0);
  EXPECT_EQ(tarnwick_platform::read_file(data_ / "alive").value_or(std::nullopt), "0");
}

TEST_F(EnforcerTest, TheLoopEndsWithinOneTickOfTheShutdownFlag) {
  std::atomic<bool> shutdown{true};
  enforcement_loop(enforcer_, shutdown);
  EXPECT_EQ(policies_.base_writes, 1);
  EXPECT_TRUE(day_.heartbeats.empty()) << "no tick once the flag is set";

  shutdown = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdown = true;
  });
  enforcement_loop(enforcer_, shutdown);
  stopper.join();
  EXPECT_EQ(day_.heartbeats.size(), 1u) << "the tick under way ends the loop";
}

TEST(AgentEnforceLog, WritesTheEnforceTargetAndTheErrorField) {
  const fs::path folder = make_temp_folder();
  install_logger(Logger::open(folder / "agent.log"));
  AgentEnforceLog log;
  log.info("app closed by policy");
  log.warn("could not launch the UI", "nobody is signed in at the console");
  install_logger(nullptr);
  const std::string text =
      tarnwick_platform::read_file(folder / "agent.log").value_or(std::nullopt).value_or("");
  fs::remove_all(folder);
  EXPECT_NE(text.find("Z  INFO tarnwick_agent::enforce: app closed by policy\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Z  WARN tarnwick_agent::enforce: could not launch the UI "
                      "error=nobody is signed in at the console\n"),
            std::string::npos)
      << text;
}

// Real processes: the test's own children, one started from a folder the
// user can write and one allowed, under the Linux process source.
// The loop in a locked day where only `sleep` is essential, over a real
// process source.
struct LockedDayLoop {
  LockedDayLoop(tarnwick_platform::ProcessSource& processes, const fs::path& data)
      : enforcer({day, clock, processes, policies, launcher, status, log}, kInstall, data) {
    clock.set_wall_ms(kStartWallMs);
    day.set_kind(DayKind::locked);
    day.set_essential(std::vector<std::string>{"linux:exe:coreutils|sleep"});
  }

  FakeClock clock;
  FakeDaySource day{clock};
  RecordingPolicies policies;
  RecordingLauncher launcher;
  RecordingStatus status;
  RecordingLog log;
  Enforcer enforcer;
};

class RealProcessEnforcerTest : public testing::Test {
 public:
  RealProcessEnforcerTest() {
    fs::copy_file("/usr/bin/sleep", scratch_ / "sleep");
    fs::permissions(scratch_ / "sleep", fs::perms::owner_all);
  }
  ~RealProcessEnforcerTest() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(scratch_);
  }
  // Starts `program` with the argument 3600: a copy of sleep then lives
  // far longer than any test, however slowly the machine runs it.
  pid_t start_child(const std::string& program) {
    std::string name = program, seconds = "3600";
    char* argv[] = {name.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    children_.push_back(pid);
    return pid;
  }
  // True when the child ends within 30 s; it is then reaped.
  bool ended(pid_t pid) { return ends_within(pid, std::chrono::seconds(30)); }
  // True when the child is still there after a moment.
  bool running(pid_t pid) { return !ends_within(pid, std::chrono::milliseconds(200)); }

  fs::path scratch_ = make_temp_folder();
  std::vector<pid_t> children_;

 private:
  bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        std::erase(children_, pid);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
};

TEST_F(RealProcessEnforcerTest, ClosesAProgramFromAUserFolderAndKeepsAnAllowedOne) {
  fs::create_directories(scratch_ / "apps");
  std::ofstream(scratch_ / "apps/sleep.desktop") << "[Desktop Entry]\nExec=/usr/bin/sleep\n";
  tarnwick_platform::PackageOwners owners;
  tarnwick_platform::DesktopEntries entries({scratch_ / "apps"}, owners);
  tarnwick_platform::LinuxProcessSource processes(tarnwick_platform::ChildrenOf{::getpid()}, owners,
                                                  entries);
  LockedDayLoop loop(processes, scratch_);
  FakeClock& clock = loop.clock;
  Enforcer& enforcer = loop.enforcer;

  const pid_t copied = start_child((scratch_ / "sleep").string());
  const pid_t allowed = start_child("/usr/bin/sleep");
  enforcer.start();
  enforcer.tick();
  clock.advance_ms(59'999);
  enforcer.tick();
  EXPECT_TRUE(running(copied)) << "closed during the grace";

  clock.advance_ms(1);
  enforcer.tick();
  EXPECT_TRUE(ended(copied));
  EXPECT_TRUE(running(allowed));
  EXPECT_EQ(loop.status.blocked_app, "sleep");
}

// Forwards to a real source and keeps the file names of the closed programs.
class RecordingCloses : public tarnwick_platform::ProcessSource {
 public:
  explicit RecordingCloses(tarnwick_platform::ProcessSource& source) : source_(source) {}

  std::vector<tarnwick_platform::ProcessEntry> snapshot() override { return source_.snapshot(); }
  tarnwick_platform::ProcessIdentity identify(
      const tarnwick_platform::ProcessEntry& entry) override {
    return source_.identify(entry);
  }
  void terminate(const tarnwick_platform::ProcessEntry& entry) override {
    closed.push_back(fs::path(entry.image_path).filename().string());
    source_.terminate(entry);
  }

  std::vector<std::string> closed;

 private:
  tarnwick_platform::ProcessSource& source_;
};

// The ticks of a locked day after the grace over programs that start
// between them, one of which ends before the next tick; returns the
// programs closed, in order.
std::vector<std::string> closed_over_ticks(
    RealProcessEnforcerTest& test, const fs::path& scratch,
    std::unique_ptr<tarnwick_platform::ProcessEvents> events) {
  tarnwick_platform::PackageOwners owners;
  tarnwick_platform::DesktopEntries entries({}, owners);
  tarnwick_platform::LinuxProcessSource linux_processes(tarnwick_platform::ChildrenOf{::getpid()},
                                                        owners, entries, std::move(events));
  RecordingCloses processes(linux_processes);
  LockedDayLoop loop(processes, scratch);
  FakeClock& clock = loop.clock;
  Enforcer& enforcer = loop.enforcer;

  std::vector<pid_t> blocked = {test.start_child((scratch / "a").string())};
  test.start_child("/usr/bin/sleep");
  blocked.push_back(test.start_child((scratch / "b").string()));
  enforcer.start();
  enforcer.tick();
  clock.advance_ms(60'000);
  blocked.push_back(test.start_child((scratch / "c").string()));
  EXPECT_TRUE(test.ended(test.start_child((scratch / "brief").string())));
  enforcer.tick();
  // A closed program may take a moment to end; the next tick, 300 ms on,
  // no longer sees it.
  for (pid_t pid : blocked) {
    EXPECT_TRUE(test.ended(pid));
  }
  const pid_t last = test.start_child((scratch / "d").string());
  clock.advance_ms(300);
  enforcer.tick();
  EXPECT_TRUE(test.ended(last));
  return processes.closed;
}

TEST_F(RealProcessEnforcerTest, ClosesTheSameProgramsInTheSameOrderWithAndWithoutProcessEvents) {
  auto events = tarnwick_platform::ProcessEvents::open();
  if (!events) {
    GTEST_SKIP() << "no process events here: " << events.error();
  }
  for (const char* name : {"a", "b", "c", "d"}) {
    fs::copy_file("/usr/bin/sleep", scratch_ / name);
    fs::permissions(scratch_ / name, fs::perms::owner_all);
  }
  fs::copy_file("/usr/bin/true", scratch_ / "brief");
  fs::permissions(scratch_ / "brief", fs::perms::owner_all);
  const std::vector<std::string> expected = {"a", "b", "c", "d"};
  EXPECT_EQ(closed_over_ticks(*this, scratch_, nullptr), expected);
  EXPECT_EQ(closed_over_ticks(*this, scratch_, std::move(*events)), expected);
}

}  // namespace
}  // namespace tarnwick_agent
