/*
 * Tests of the Enforcer and its loop, in two layers. The first runs ticks over doubles and a fake
 * clock, so grace, heartbeat, app check and clock drift limits are hit to the millisecond. The
 * second starts real child processes, some behind a loader, bind mounts or a sandbox, and checks
 * which of them the Linux process source lets the enforcer close. In both, a test sets the day,
 * calls start(), ticks once to begin the grace, moves the clock past it and ticks again. Cases
 * that need rights or kernel features the machine lacks are skipped.
 */
#include "desktop/agent/enforce.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop/agent/logger.h"
#include "desktop/agent/tests/enforce_doubles.h"
#include "platform/files.h"
#include "platform/process_double.h"
#include "platform/tests/namespaces.h"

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
  // mkdtemp fills in the X's in place, so it needs a writable string; the returned path copies the
  // result before that string goes.
  std::string pattern = (fs::temp_directory_path() / "twk-enforce-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// An enforcer over doubles, started at a fixed wall time with a blocked
// program (no app id) and the app already running.
template <typename Processes>
class EnforcerFixture : public testing::Test {
 protected:
  EnforcerFixture() {
    // The wall and tick clocks start at unrelated values, so a mix-up of the two shows as a wrong
    // number.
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

  // Order matters here: day_ keeps a reference to clock_, and enforcer_ is built from everything
  // above it, so it comes last and is destroyed first.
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
    // Started first, so it gets pid 100, which AppCheckEveryFiveSecondsAndLaunchFailuresLogged
    // uses to end it. While it is listed, the enforcer launches nothing.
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
  // The end is a wall time that stays put while the remainder shrinks: at 59,999 ms one is left,
  // and 59,999 + 1 is again 60,000 past the start.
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
  // The remainder comes from the clock, not from the wall time passed in. That argument only sets
  // the shown end: 1 ms left at 2000 gives 2001.
  EXPECT_EQ(enforcer_.update_grace_window(false, 2000), 1);
  EXPECT_EQ(status_.grace_until_ms, 2001);
  clock_.advance_ms(1);
  EXPECT_EQ(enforcer_.update_grace_window(false, 3000), 0);
  EXPECT_EQ(status_.grace_until_ms, std::nullopt);
  // Passing true forgets the spent grace. Without this call the next one would go on from a grace
  // that has run out, instead of starting at 60,000.
  EXPECT_EQ(enforcer_.update_grace_window(true, 3000), 0);
  EXPECT_EQ(enforcer_.update_grace_window(false, 4000), 60'000) << "cleared, so it starts again";
}

TEST_F(EnforcerTest, APassClearsTheFieldsAndAFreshGraceFollows) {
  start();
  tick_after(0);
  tick_after(60'000);
  ASSERT_TRUE(blocked_closed());
  // Started with the grace already over, but the day turns to a pass before the next tick, so this
  // second copy is not closed yet.
  const uint32_t again = processes_.start("/home/bob/game", {});

  day_.set_kind(DayKind::pass);
  tick_after(300);
  EXPECT_EQ(status_.grace_until_ms, std::nullopt);
  EXPECT_EQ(status_.blocked_app, std::nullopt);
  EXPECT_EQ(status_.blocked_at_ms, std::nullopt);

  day_.set_kind(DayKind::locked);
  // This tick starts the new grace. The two that follow fall at 59,999 and 60,000 ms after it,
  // just before and exactly at its end.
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
  // Half the grace passes in focus and half in locked: 30,000 + 30,000 reaches 60,000. Had either
  // change of kind restarted it, the last tick would still be inside the grace and the game would
  // run on.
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
  // The single entry is a removal, not an empty list. The first tick makes it although this
  // enforcer has written no lists, and the second does not repeat it.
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
    // Added to the listing only and never started, so the base source has no such process. It
    // stays listed at each later snapshot, even after it was closed.
    listed.push_back({999, "/home/bob/Ended", 999});
    return listed;
  }
};

class EndedProcessTest : public EnforcerFixture<ListsAnEndedProcess> {};

TEST_F(EndedProcessTest, ClosingAProcessThatEndedStillRecordsIt) {
  start();
  tick_after(0);
  tick_after(60'000);
  // One close only: the first tick lies in the grace, and the second is the first one past it.
  EXPECT_EQ(processes_.terminated(), std::vector<uint32_t>{999});
  EXPECT_EQ(status_.blocked_app, "Ended");
  EXPECT_EQ(log_.lines.back(), "INFO app closed by policy");
}

TEST_F(EnforcerTest, WithoutAConfigurationNoProcessIsJudged) {
  // No list at all, unlike an empty one: with an empty list the game is closed after the grace,
  // here it is left alone.
  day_.set_essential(std::nullopt);
  start();
  tick_after(0);
  tick_after(60'000);
  EXPECT_FALSE(blocked_closed());
  // The ticks are 60 s apart against a 5 s check interval, so each is due an app check and the two
  // listings are accounted for.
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
  // The case differs on purpose from the running program's id, "lo|" against "LO|". The app still
  // survives the locked day, so ids must match without regard to case.
  day_.set_essential(std::vector<std::string>{"linux:exe:LO|soffice"});
  start();
  tick_after(0);
  tick_after(60'000);
  EXPECT_TRUE(blocked_closed());
  EXPECT_EQ(processes_.terminated().size(), 1u) << "the essential app runs while locked";

  day_.set_kind(DayKind::sleep);
  // Locked to sleep keeps the spent grace, so 300 ms are enough for the essential app to be
  // closed. The system program differs by the true in its identity.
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
  // Two focus ticks ran but there is one write: an unchanged list is not written again.
  ASSERT_EQ(policies_.lists.size(), 1u);
  // The day's own site comes first, then the sign-in hosts given to the enforcer by the fixture.
  EXPECT_EQ(policies_.lists[0],
            (std::vector<std::string>{"a.example", "accounts.google.com", "login.live.com"}));

  // One tick after focus ends the lists are gone and the editor, no longer allowed, is closed. No
  // new grace stands in between.
  day_.set_kind(DayKind::locked);
  tick_after(300);
  EXPECT_EQ(policies_.lists.back(), std::nullopt);
  EXPECT_EQ(std::count(processes_.terminated().begin(), processes_.terminated().end(), editor), 1);
}

struct DriftCase {
  // How far the wall clock is moved by itself, on top of the time that passes on both clocks;
  // negative moves it back.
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
  // The first tick comes at 300 ms and the second at 600 plus the jump, which is the wall time
  // recorded. The third tick expects nothing more: drift is measured from the previous tick, so
  // one jump must be reported once and not at each tick after it.
  const std::vector<int64_t> expected =
      GetParam().recorded ? std::vector<int64_t>{kStartWallMs + 600 + GetParam().wall_extra_ms}
                          : std::vector<int64_t>{};
  EXPECT_EQ(day_.clock_changes, expected);
}

// Both directions are tried at the limit and one past it: a drift of exactly 120,000 ms is let
// pass, 120,001 is recorded.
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
  // Only the pid picks out the process here; the other fields are left blank. 100 is the first one
  // started, by the EnforcerTest constructor.
  processes_.terminate({100, "", 0});  // the running app ends
  launcher_.error = "nobody is signed in at the console";
  start();
  // Checks fall at 0 and at 5,001 ms; the tick at exactly 5,000 is not yet due. The failure at 0
  // does not bring the next try forward, so two launches and two warnings remain.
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
  // Focus without sites of its own still gives a list to write, since the fixture's sign-in hosts
  // are added.
  day_.set_day(DayView{DayKind::focus, {}, {}, {}});
  start();
  tick_after(0);
  tick_after(300);
  // Two ticks but one attempt: a failed base policy is not tried again by later ticks. The exact
  // log comparison below also shows that nothing else was logged.
  EXPECT_EQ(policies_.base_writes, 1);
  EXPECT_EQ(log_.lines,
            std::vector<std::string>{
                "WARN could not apply the base browser policies error=read-only file system"});
  EXPECT_EQ(policies_.lists.size(), 1u);
}

TEST_F(EnforcerTest, AliveHoldsTheWallClockDigits) {
  start();
  tick_after(0);
  // An unreadable file and a missing one both come out as nullopt, so either fails the comparison
  // instead of throwing.
  EXPECT_EQ(tarnwick_platform::read_file(data_ / "alive").value_or(std::nullopt),
            std::to_string(kStartWallMs));
  day_.set_kind(DayKind::free);
  // A wall time before the epoch is written as 0, so the file keeps to plain digits without a
  // sign.
  clock_.set_wall_ms(-5);
  tick_after(0);
  EXPECT_EQ(tarnwick_platform::read_file(data_ / "alive").value_or(std::nullopt), "0");
}

TEST_F(EnforcerTest, TheLoopEndsWithinOneTickOfTheShutdownFlag) {
  std::atomic<bool> shutdown{true};
  // With the flag set beforehand no tick runs, yet the base policies are written once: the loop
  // starts the enforcer itself, so the test does not call start().
  enforcement_loop(enforcer_, shutdown);
  EXPECT_EQ(policies_.base_writes, 1);
  EXPECT_TRUE(day_.heartbeats.empty()) << "no tick once the flag is set";

  shutdown = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shutdown = true;
  });
  // The fake clock stands still, so however many ticks fit into the 100 ms, only the first one is
  // due a heartbeat. The count of 1 does not depend on the machine's speed.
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
  // Taken out before the folder is removed, so later tests do not log to a file that is gone.
  install_logger(nullptr);
  const std::string text =
      tarnwick_platform::read_file(folder / "agent.log").value_or(std::nullopt).value_or("");
  fs::remove_all(folder);
  // The match begins at the Z that closes the time stamp, as the time itself changes from run to
  // run.
  EXPECT_NE(text.find("Z  INFO tarnwick_agent::enforce: app closed by policy\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Z  WARN tarnwick_agent::enforce: could not launch the UI "
                      "error=nobody is signed in at the console\n"),
            std::string::npos)
      << text;
}

// True when the child `pid` ends within `limit`; it is then reaped.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The child is polled before the time is looked at, so even a zero limit gives one try. On false
  // nothing was reaped, and the caller still has to wait for the pid.
  do {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Forks a child that runs `prepare` and then `argv` by absolute path; it
// ends with 127 when either fails.
pid_t start_after(const std::function<bool()>& prepare, std::vector<std::string> argv) {
  // The pointers lead into this function's own copy of argv. It is laid out before the fork, so
  // the child finds the same strings at the same addresses.
  std::vector<char*> pointers;
  for (std::string& arg : argv) {
    pointers.push_back(arg.data());
  }
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  // execv returns only when it fails, so a failed prepare and a failed exec both reach _exit. That
  // ends the child without running the exit handlers it inherited from the test program.
  if (pid == 0) {
    if (prepare()) {
      ::execv(pointers[0], pointers.data());
    }
    ::_exit(127);
  }
  return pid;
}

// Waits until the process's exe link names `program` (its exec is done),
// however slowly a loaded machine gets there.
void wait_until_it_runs(pid_t pid, const std::string& program) {
  const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
  // Until the exec the link still names the test program. A link that cannot be read gives an
  // empty path, which counts as not there yet. The wait gives up silently after 3000 rounds of 10
  // ms, about 30 s.
  std::error_code error;
  for (int i = 0; i < 3000 && fs::read_symlink(link, error) != program; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// In a child: leaves the test's mounts for a private copy, as a user's own
// namespace is.
bool own_mounts() {
  // A new namespace may still share mount events with the old one. Making the whole tree private
  // keeps the child's later mounts from showing up in the test's namespace. Without the right to
  // do this it returns false and the child ends with 127.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Real processes: the test's own children, one started from a folder the
// user can write and one allowed, under the Linux process source.
// The loop in a locked day where only `sleep` is essential, over a real
// process source.
struct LockedDayLoop {
  // The source is only referred to and must outlive the loop. No sign-in hosts are given, and
  // `install` lets a test name its own install folder.
  LockedDayLoop(tarnwick_platform::ProcessSource& processes, const fs::path& data,
                std::vector<std::string> essential = {"linux:exe:coreutils|sleep"},
                const fs::path& install = kInstall)
      : enforcer({day, clock, processes, policies, launcher, status, log}, install, data) {
    clock.set_wall_ms(kStartWallMs);
    day.set_kind(DayKind::locked);
    day.set_essential(std::move(essential));
  }

  // Runs the day's first tick and the first tick after its grace.
  void run_past_the_grace() {
    // The first tick starts the grace; moving on by exactly kGraceMs uses it up, so the second
    // tick already closes programs.
    enforcer.start();
    enforcer.tick();
    clock.advance_ms(kGraceMs);
    enforcer.tick();
  }

  FakeClock clock;
  FakeDaySource day{clock};
  RecordingPolicies policies;
  RecordingLauncher launcher;
  RecordingStatus status;
  RecordingLog log;
  Enforcer enforcer;
};

// Its members are public because closed_over_ticks, a plain function, starts and awaits children
// through the fixture. children_ holds the pids still to be cleaned up: starting adds one, and
// ended() takes it out once reaped.
class RealProcessEnforcerTest : public testing::Test {
 public:
  RealProcessEnforcerTest() {
    fs::copy_file("/usr/bin/sleep", scratch_ / "sleep");
    fs::permissions(scratch_ / "sleep", fs::perms::owner_all);
  }
  ~RealProcessEnforcerTest() override {
    // SIGKILL cannot be ignored, so the blocking waitpid returns soon. Children go before the
    // folder that holds their program files.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(scratch_);
  }
  // Starts `program` with the argument 3600: a copy of sleep then lives
  // far longer than any test, however slowly the machine runs it.
  pid_t start_child(const std::string& program) {
    // posix_spawn takes writable argument pointers, hence these copies. The child's first argument
    // is the full path.
    std::string name = program, seconds = "3600";
    char* argv[] = {name.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    children_.push_back(pid);
    return pid;
  }
  // Starts `argv` by absolute path, unless `prepare` (run in the child
  // first) fails; returns once the child runs the program `shown`, as its
  // exe link names it.
  pid_t start_child_after(const std::function<bool()>& prepare, std::vector<std::string> argv,
                          const std::string& shown) {
    // If `prepare` fails the child ends with 127 and never shows the program, so this takes the
    // full 30 s of wait_until_it_runs before the test goes on.
    const pid_t pid = start_after(prepare, std::move(argv));
    children_.push_back(pid);
    wait_until_it_runs(pid, shown);
    return pid;
  }
  // True when the child ends within 30 s; it is then reaped.
  bool ended(pid_t pid) {
    if (!ends_within(pid, std::chrono::seconds(30))) {
      return false;
    }
    // Once reaped, the pid may be given to another process, so the destructor must not kill it.
    std::erase(children_, pid);
    return true;
  }
  // True when the child is still there after a moment.
  bool running(pid_t pid) { return !ends_within(pid, std::chrono::milliseconds(200)); }
  // A copy of sleep at `path`: a user's program, or one of the install
  // folder's.
  static std::string copy_of_sleep(const fs::path& path) {
    // Each path can be filled once only: copy_file throws when the file is already there.
    fs::create_directories(path.parent_path());
    fs::copy_file("/usr/bin/sleep", path);
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }

  fs::path scratch_ = make_temp_folder();
  std::vector<pid_t> children_;
};

TEST_F(RealProcessEnforcerTest, ClosesAProgramFromAUserFolderAndKeepsAnAllowedOne) {
  fs::create_directories(scratch_ / "apps");
  // A desktop entry that launches /usr/bin/sleep makes it an app, which a locked day closes unless
  // it is essential. It lives here because the default list of LockedDayLoop names it.
  std::ofstream(scratch_ / "apps/sleep.desktop") << "[Desktop Entry]\nExec=/usr/bin/sleep\n";
  tarnwick_platform::PackageOwners owners;
  tarnwick_platform::DesktopEntries entries({scratch_ / "apps"}, owners);
  // Limited to this process's children, so a tick cannot close other programs on the machine that
  // runs the test.
  tarnwick_platform::LinuxProcessSource processes(tarnwick_platform::ChildrenOf{::getpid()}, owners,
                                                  entries);
  LockedDayLoop loop(processes, scratch_);
  FakeClock& clock = loop.clock;
  Enforcer& enforcer = loop.enforcer;

  // Both children run a file called sleep, with the same content. What separates them is the
  // file's place, not its name.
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
  // Holds a reference only, so the wrapped source has to outlive this object.
  explicit RecordingCloses(tarnwick_platform::ProcessSource& source) : source_(source) {}

  std::vector<tarnwick_platform::ProcessEntry> snapshot() override { return source_.snapshot(); }
  tarnwick_platform::ProcessIdentity identify(
      const tarnwick_platform::ProcessEntry& entry) override {
    return source_.identify(entry);
  }
  void terminate(const tarnwick_platform::ProcessEntry& entry) override {
    // Noted before the call is passed on, so the order is that of the enforcer's requests.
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
  // With null events the source works from listings alone; otherwise it also gets process events.
  // The steps below are the same for both, so the two results can be compared.
  tarnwick_platform::PackageOwners owners;
  tarnwick_platform::DesktopEntries entries({}, owners);
  tarnwick_platform::LinuxProcessSource linux_processes(tarnwick_platform::ChildrenOf{::getpid()},
                                                        owners, entries, std::move(events));
  RecordingCloses processes(linux_processes);
  LockedDayLoop loop(processes, scratch);
  FakeClock& clock = loop.clock;
  Enforcer& enforcer = loop.enforcer;

  std::vector<pid_t> blocked = {test.start_child((scratch / "a").string())};
  // Stands between two blocked programs and must not turn up among the closed names.
  test.start_child("/usr/bin/sleep");
  blocked.push_back(test.start_child((scratch / "b").string()));
  enforcer.start();
  enforcer.tick();
  clock.advance_ms(60'000);
  // Started after the first tick and closed by the next one: the grace belongs to the day, not to
  // the single process.
  blocked.push_back(test.start_child((scratch / "c").string()));
  // This copy of /usr/bin/true has ended and been reaped before the tick, so its name must be
  // missing from the result even where an event told of its start.
  EXPECT_TRUE(test.ended(test.start_child((scratch / "brief").string())));
  enforcer.tick();
  // A closed program may take a moment to end; the next tick, 300 ms on,
  // no longer sees it.
  for (pid_t pid : blocked) {
    EXPECT_TRUE(test.ended(pid));
  }
  const pid_t last = test.start_child((scratch / "d").string());
  // The grace is long over, so a program started between ticks is closed by the very next one.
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
    // One copy per name, so the recorded file names tell the programs apart.
    fs::copy_file("/usr/bin/sleep", scratch_ / name);
    fs::permissions(scratch_ / name, fs::perms::owner_all);
  }
  fs::copy_file("/usr/bin/true", scratch_ / "brief");
  fs::permissions(scratch_ / "brief", fs::perms::owner_all);
  const std::vector<std::string> expected = {"a", "b", "c", "d"};
  // This run reaps its own a to d, so the second starts afresh with the same files. Only the first
  // run's /usr/bin/sleep lives on into it, and that is not closed in either.
  EXPECT_EQ(closed_over_ticks(*this, scratch_, nullptr), expected);
  EXPECT_EQ(closed_over_ticks(*this, scratch_, std::move(*events)), expected);
}

// What a user at the keyboard starts on a locked day with no essential apps,
// where /usr/bin/tail is an app (a desktop entry launches it) and
// /usr/bin/sleep a system program: each is judged by the file it really
// runs.
class LockedDayTricksTest : public RealProcessEnforcerTest {
 protected:
  LockedDayTricksTest() {
    // entries_ is a member and so is built before this body runs. The folder and its entry appear
    // only afterwards, and the tests need tail to count as an app all the same.
    fs::create_directories(scratch_ / "apps");
    std::ofstream(scratch_ / "apps/tail.desktop") << "[Desktop Entry]\nExec=/usr/bin/tail\n";
  }

  tarnwick_platform::PackageOwners owners_;
  tarnwick_platform::DesktopEntries entries_{{scratch_ / "apps"}, owners_};
  tarnwick_platform::LinuxProcessSource processes_{tarnwick_platform::ChildrenOf{::getpid()},
                                                   owners_, entries_};
  // Links are resolved because a process's exe link names the final file, and the tests compare
  // against it.
  const std::string sleep_ = fs::canonical("/usr/bin/sleep").string();
  const std::string tail_ = fs::canonical("/usr/bin/tail").string();
};

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// Whether the process maps `program`: the loader has loaded it.
bool maps(pid_t pid, const std::string& program) {
  std::ifstream map("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(map, line);) {
    // Each mapping's line ends with a space and the file's path. The space keeps a longer path
    // that merely ends in the same way from matching. If the process is gone there are no lines
    // and the answer is false.
    if (line.ends_with(" " + program)) {
      return true;
    }
  }
  return false;
}

TEST_F(LockedDayTricksTest, TheLoaderIsJudgedAsTheProgramItRuns) {
  if (!fs::exists(kLoader)) {
    GTEST_SKIP() << "no " << kLoader << " here";
  }
  // The path the loader is called by may be a link, while the exe link shows the file behind it.
  const std::string loader = fs::canonical(kLoader).string();
  const std::string game = copy_of_sleep(scratch_ / "game");
  auto by_loader = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), kLoader);
    // After the loader was put in front, the program it is to run is the second argument.
    const std::string program = argv[1];
    const pid_t pid = start_child_after([] { return true; }, argv, loader);
    // The exe link names the loader as soon as the exec is done, before it has mapped its program.
    // A tick in that gap would see a loader with nothing loaded, so this waits up to 30 s for the
    // mapping.
    for (int i = 0; i < 3000 && !maps(pid, program); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  };
  const pid_t loaded_game = by_loader({game, "3600"});
  const pid_t loaded_app = by_loader({tail_, "-f", "/dev/null"});
  const pid_t loaded_system = by_loader({sleep_, "3600"});
  const pid_t plain_app = start_child_after([] { return true; }, {tail_, "-f", "/dev/null"}, tail_);
  const pid_t plain_system = start_child(sleep_);

  // With no essential apps tail must be closed and sleep, a system program, must live, each with
  // and without the loader in front.
  LockedDayLoop loop(processes_, scratch_, {});
  loop.run_past_the_grace();
  EXPECT_TRUE(ended(loaded_game)) << "a user's program run by the loader";
  EXPECT_TRUE(ended(loaded_app)) << "an app run by the loader";
  EXPECT_TRUE(ended(plain_app));
  EXPECT_TRUE(running(loaded_system)) << "a system program run by the loader";
  EXPECT_TRUE(running(plain_system));
}

TEST_F(LockedDayTricksTest, AProgramMountedOverAPackagesProgramIsUnknown) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to mount in a namespace of its own";
  }
  const std::string game = copy_of_sleep(scratch_ / "game");
  // The bind mount covers sleep only in the child's own namespace. Both children are then started
  // by the same path, and only the file behind it differs, so judging by path alone would spare
  // the game.
  const pid_t mounted = start_child_after(
      [&] {
        return own_mounts() &&
               ::mount(game.c_str(), sleep_.c_str(), nullptr, MS_BIND, nullptr) == 0;
      },
      {sleep_, "3600"}, sleep_);
  const pid_t plain = start_child(sleep_);

  LockedDayLoop loop(processes_, scratch_, {});
  loop.run_past_the_grace();
  EXPECT_TRUE(ended(mounted));
  EXPECT_TRUE(running(plain));
  // The name shown is that of the path it was run by, not "game", the file mounted there.
  EXPECT_EQ(loop.status.blocked_app, "sleep");
}

TEST_F(LockedDayTricksTest, AFolderMountedOverTheInstallFolderIsNotItsOwn) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to mount in a namespace of its own";
  }
  const fs::path install = scratch_ / "install";
  const std::string own = copy_of_sleep(install / "helper");
  copy_of_sleep(scratch_ / "users/helper");
  // The child starts install/helper by the same path as the genuine one, but in its namespace that
  // folder shows users/helper.
  const pid_t mounted = start_child_after(
      [&] {
        return own_mounts() && ::mount((scratch_ / "users").c_str(), install.c_str(), nullptr,
                                       MS_BIND, nullptr) == 0;
      },
      {own, "3600"}, own);
  const pid_t plain = start_child(own);

  LockedDayLoop loop(processes_, scratch_, {}, install);
  loop.run_past_the_grace();
  EXPECT_TRUE(ended(mounted));
  EXPECT_TRUE(running(plain)) << "the install folder's own program";
}

// A control group in the first cgroup2 hierarchy, removed with the object
// once its processes have ended.
class ControlGroup {
 public:
  explicit ControlGroup(const std::string& name) {
    std::ifstream mounts("/proc/self/mounts");
    // Reads the device, folder and type of each mount and drops the rest of the line, so the next
    // round starts at a new entry.
    for (std::string device, folder, type, rest; mounts >> device >> folder >> type;) {
      std::getline(mounts, rest);
      if (type == "cgroup2") {
        // The pid in the folder name keeps test programs that run at the same time apart.
        path_ = fs::path(folder) / ("twk-test-" + std::to_string(::getpid())) / name;
        break;
      }
    }
    std::error_code error;
    // create_directories also returns false when the group was there before. Clearing the path
    // then makes made() false and keeps the destructor from removing a group this object did not
    // create.
    if (path_.empty() || !fs::create_directories(path_, error)) {
      path_.clear();
    }
  }
  // Only rmdir removes a control group; the kernel's files inside cannot be deleted. It fails
  // while processes or child groups remain, so the shared parent goes with the last group to be
  // destroyed.
  ~ControlGroup() {
    if (!path_.empty()) {
      ::rmdir(path_.c_str());
      ::rmdir(path_.parent_path().c_str());
    }
  }
  bool made() const { return !path_.empty(); }
  // In a child: moves the calling process into the group.
  bool join() const {
    const int fd = ::open((path_ / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    // Writing 0 to cgroup.procs stands for the writing process itself, so no pid is needed.
    const bool joined = fd >= 0 && ::write(fd, "0", 1) == 1;
    ::close(fd);
    return joined;
  }

 private:
  fs::path path_;
};

// In a child: turns the empty folder `root` into the root of a sandbox laid
// out as Flatpak lays out an app's: a memory file system with the host's
// /usr, `app` at /app and `info` at /.flatpak-info.
bool enter_sandbox(const std::string& root, const std::string& app, const std::string& info) {
  // The private mounts come first, or what follows would change the host's view. The memory file
  // system also makes `root` a mount point, which pivot_root demands.
  if (!own_mounts() || ::mount("tmpfs", root.c_str(), "tmpfs", 0, nullptr) != 0) {
    return false;
  }
  // Where the host's /bin and the like are links into /usr, the same links are made here, so the
  // program finds its loader and libraries. A name that is no link on the host is left out without
  // failing.
  for (const char* top : {"bin", "lib", "lib64", "sbin"}) {
    // readlink adds no end mark, so one byte of the zeroed buffer is held back for it.
    char target[64] = {};
    if (::readlink(("/" + std::string(top)).c_str(), target, sizeof target - 1) > 0 &&
        ::symlink(target, (root + "/" + top).c_str()) != 0) {
      return false;
    }
  }
  const int file = ::open((root + "/.flatpak-info").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const bool written =
      file >= 0 && ::write(file, info.data(), info.size()) == static_cast<ssize_t>(info.size());
  ::close(file);
  // The order is fixed: both folders are filled before the switch, while host paths still resolve.
  // pivot_root with "." twice puts the old root on top of the new one, the lazy unmount takes it
  // off, and the last chdir moves to the new root. It is called through syscall as the C library
  // has no function for it.
  return written && ::mkdir((root + "/usr").c_str(), 0755) == 0 &&
         ::mkdir((root + "/app").c_str(), 0755) == 0 &&
         ::mount("/usr", (root + "/usr").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         ::mount(app.c_str(), (root + "/app").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::chdir(root.c_str()) == 0 && ::syscall(SYS_pivot_root, ".", ".") == 0 &&
         ::umount2(".", MNT_DETACH) == 0 && ::chdir("/") == 0;
}

// An app of the system's Flatpak installation (made in the test's own
// mounts) keeps running as the essential app it is; the same sandbox, scope
// and info file around a user's own program are closed.
TEST_F(RealProcessEnforcerTest, AFlatpakIdIsBelievedOnlyForAFileOfTheSystemInstallation) {
  constexpr const char* kId = "org.example.Essential";
  // Both scope names carry the same app id, so the group name cannot tell the two apart. They are
  // declared outside the run below and removed only after its processes have ended.
  const ControlGroup genuine_scope(std::string("app-flatpak-") + kId + "-1.scope");
  const ControlGroup forged_scope(std::string("app-flatpak-") + kId + "-2.scope");
  if (!genuine_scope.made() || !forged_scope.made()) {
    GTEST_SKIP() << "cannot make control groups here";
  }
  const fs::path scratch = scratch_;
  fs::create_directories(scratch / "var-lib");
  const auto run = tarnwick_platform::testing_support::run_in_namespaces(CLONE_NEWNS, [&] {
    if (auto failed =
            tarnwick_platform::testing_support::overlay_folder("/var/lib", scratch / "var-lib");
        !failed.empty()) {
      return "skip: " + failed;
    }
    // The layout of a system-wide Flatpak installation: app id, architecture, branch, commit, then
    // the files shown at /app.
    const fs::path deployed =
        fs::path("/var/lib/flatpak/app") / kId / "x86_64/stable/0123abcd/files";
    copy_of_sleep(deployed / "bin/essential");
    copy_of_sleep(scratch / "users-app/bin/essential");
    fs::create_directories(scratch / "root-1");
    fs::create_directories(scratch / "root-2");
    // Both sandboxes get this same text. The forged one thus claims the deployed folder as its
    // app-path, while its /app really shows users-app.
    const std::string info = std::string("[Application]\nname=") + kId +
                             "\n\n[Instance]\napp-path=" + deployed.string() + "\n";
    const std::string program = "/app/bin/essential";
    std::vector<pid_t> started;
    auto start_in_sandbox = [&](const ControlGroup& scope, const fs::path& root,
                                const fs::path& app) {
      const pid_t pid = start_after(
          [&] { return scope.join() && enter_sandbox(root.string(), app.string(), info); },
          {program, "3600"});
      started.push_back(pid);
      // Inside either sandbox the program is /app/bin/essential, so the exe link is equal for both
      // as well.
      wait_until_it_runs(pid, program);
      return pid;
    };
    const pid_t genuine = start_in_sandbox(genuine_scope, scratch / "root-1", deployed);
    const pid_t forged = start_in_sandbox(forged_scope, scratch / "root-2", scratch / "users-app");

    tarnwick_platform::PackageOwners owners;
    tarnwick_platform::DesktopEntries entries({}, owners);
    tarnwick_platform::LinuxProcessSource processes(tarnwick_platform::ChildrenOf{::getpid()},
                                                    owners, entries);
    // The one essential app is the claimed id: a program believed to be it lives, and one that is
    // not believed is closed.
    LockedDayLoop loop(processes, scratch, {std::string("linux:flatpak:") + kId});
    loop.run_past_the_grace();
    std::string report = std::string("genuine ") +
                         (ends_within(genuine, std::chrono::milliseconds(200)) ? "ended" : "runs") +
                         ", forged " +
                         (ends_within(forged, std::chrono::seconds(30)) ? "ended" : "runs");
    // Ended here and not through children_, so both control groups are empty by the time they are
    // removed.
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return report;
  });
  if (!run.ran) {
    GTEST_SKIP() << run.report;
  }
  EXPECT_EQ(run.report, "genuine runs, forged ended");
}

}  // namespace
}  // namespace tarnwick_agent
