/*
 * Checks that writes the store refuses reach the agent's log at a limited rate and with a count. A
 * base fixture installs a real logger on a scratch file, and the tests compare that file's lines
 * with the time stamps cut off. One group reports failures straight to the failure log under a
 * fake clock; another reaches it through the core service while inserts are refused. Lines that
 * come due by time are written on another thread, so the tests poll for them before comparing.
 */
#include "desktop/agent/storage_failure_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/api/api.h"
#include "core/tests/test_support.h"
#include "desktop/agent/agent_status.h"
#include "desktop/agent/core_service.h"
#include "desktop/agent/day_source.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/secret_store.h"
#include "platform/clock.h"
#include "platform/tests/eventually.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick_platform::testing_support::eventually;
using tarnwick_platform::testing_support::ScratchDir;

constexpr int64_t kMondayTenUtc = 1'797'242'400'000;  // 2026-12-14 10:00 UTC
constexpr char kDiskFull[] = "storage: database or disk is full";

// The log file's lines without their time stamps.
std::vector<std::string> lines_of(const fs::path& log) {
  // A log that cannot be opened gives no lines, the same as an empty one.
  std::ifstream in(log);
  std::vector<std::string> lines;
  // Cuts up to the first space, so "T ERROR x" becomes "ERROR x". A line without a space stays
  // whole, because npos + 1 wraps to 0.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

// Failures counts what this line stands for, itself included, since the previous line.
std::string unstored_line(const std::string& what, int failures) {
  return "ERROR tarnwick_agent::storage: could not store what=" + what + " error=" + kDiskFull +
         " failures=" + std::to_string(failures);
}

// The logger is process-wide state, so each test installs its own and takes it out again. The
// destructor's body runs before dir_ is destroyed, so the logger is uninstalled while its
// directory still exists.
class LoggedTest : public testing::Test {
 protected:
  LoggedTest() { install_logger(Logger::open(log_)); }
  ~LoggedTest() override { install_logger(nullptr); }

  ScratchDir dir_;
  // Must stay below dir_, whose path its initializer reads.
  fs::path log_ = dir_.path() / "agent.log";
};

class StorageFailureLogTest : public LoggedTest {
 protected:
  std::shared_ptr<tarnwick_platform::FakeClock> clock_ =
      std::make_shared<tarnwick_platform::FakeClock>();
  // Declared after clock_, which it is built from. As a member of the derived fixture it is
  // destroyed before the base uninstalls the logger.
  StorageFailureLog failures_{clock_};

  // Sets an absolute tick and does not add to the last one: at(10s) then at(30s) leaves the clock
  // at 30'000 ms.
  void at(std::chrono::seconds since_start) {
    clock_->set_tick_ms(std::chrono::milliseconds(since_start).count());
  }
};

TEST_F(StorageFailureLogTest, TheFirstAtOnceThenOneLineAMinuteWithTheCount) {
  failures_.note("command", kDiskFull);
  EXPECT_EQ(lines_of(log_), std::vector<std::string>{unstored_line("command", 1)});

  at(10s);
  failures_.note("heartbeat", kDiskFull);
  at(30s);
  failures_.note("tamper", kDiskFull);
  at(59s);
  EXPECT_EQ(lines_of(log_).size(), 1u) << "within the minute";

  // The minute runs from the first line, not from the failures counted since; measured from the
  // one at 10 s, nothing would be due before 70 s.
  at(60s);
  ASSERT_TRUE(eventually([&] { return lines_of(log_).size() == 2; }));
  // The failures at 10 s and 30 s share one line, which names the later one, "tamper", and counts
  // both.
  EXPECT_EQ(lines_of(log_),
            (std::vector<std::string>{unstored_line("command", 1), unstored_line("tamper", 2)}));

  // A minute after that line, the next failure is written at once again.
  at(120s);
  failures_.note("command", kDiskFull);
  EXPECT_EQ(lines_of(log_),
            (std::vector<std::string>{unstored_line("command", 1), unstored_line("tamper", 2),
                                      unstored_line("command", 1)}));
}

TEST_F(StorageFailureLogTest, ACountedFailureIsWrittenWhenDueWithoutAnotherOne) {
  failures_.note("command", kDiskFull);
  at(1s);
  failures_.note("heartbeat", kDiskFull);
  // Exactly one minute is already over, and no further note() follows that could trigger the
  // write.
  at(61s);
  // The log's own thread writes the line.
  ASSERT_TRUE(eventually([&] { return lines_of(log_).size() == 2; }));
  EXPECT_EQ(lines_of(log_),
            (std::vector<std::string>{unstored_line("command", 1), unstored_line("heartbeat", 1)}));
}

TEST(LoggerOnAFullDisk, TheLineGoesToStandardError) {
  // On Linux this device opens normally but fails each write for lack of space, so the logger
  // exists and only its output is refused.
  auto logger = Logger::open("/dev/full");
  ASSERT_TRUE(logger);
  testing::internal::CaptureStderr();
  logger->write(LogLevel::kError, "tarnwick_agent::storage", "could not store", {{"what", "x"}});
  const std::string written = testing::internal::GetCapturedStderr();
  // Compares the end only, since a time stamp precedes the level.
  EXPECT_TRUE(written.ends_with(" ERROR tarnwick_agent::storage: could not store what=x\n"))
      << written;
}

// The agent's core on a store that refuses every new event, as on a full
// disk: each write it makes on its own or for the app is logged.
class UnstoredWritesTest : public LoggedTest {
 protected:
  UnstoredWritesTest() {
    clock_.set_wall_ms(kMondayTenUtc);
    clock_.set_tick_ms(1'000'000);
    fs::create_directories(dir_.path() / "secrets");
    auto secrets =
        std::make_shared<SealedSecretStore>(std::make_shared<tarnwick_platform::SealedSecretFiles>(
            dir_.path() / "secrets", dir_.path() / "host.key"));
    // The cast is needed for the calls that only the concrete service offers, such as
    // shared_core(). If opening fails, value() throws and the test fails in its fixture.
    service_ = std::static_pointer_cast<CoreService>(
        open_core_service(dir_.path() / "core.db", secrets).value());
  }

  std::string request(const std::string& line) {
    return ipc_request_task(*service_, clock_, status_, line);
  }
  // Returns void because ASSERT_EQ needs that. Wake at minute 0 and bedtime at minute 1439 (23:59)
  // span practically the whole day.
  void create_profile() {
    ASSERT_EQ(request(R"({"cmd":"create_profile","label":"PC","config":{"schedule":{"wake":)"
                      R"({"minutes":0},"bedtime":{"minutes":1439}},"permits_per_day":3,)"
                      R"("permit_minutes":5,"permit_cooldown_minutes":30,)"
                      R"("emergency_minutes":30,"emergency_penalty":1,"habit_penalty":true,)"
                      R"("goals":[],"free_days":0,"essential_apps":[],"focus_apps":[],)"
                      R"("web_allowlist":[]}})"),
              R"({"type":"ok"})");
  }

  tarnwick_platform::FakeClock clock_;
  SharedAgentStatus status_;
  std::shared_ptr<CoreService> service_;
};

TEST_F(UnstoredWritesTest, EachWriteTheStoreRefusesIsLogged) {
  struct Case {
    const char* what;
    std::function<void()> write;
  };
  // The closures read service_ when they run, so they use the service that the loop puts in place
  // for their case, not the one present here.
  const std::vector<Case> cases = {
      {"command",
       [this] {
         EXPECT_EQ(tarnwick_core::storage_failure_message(request(R"({"cmd":"start_pass"})")),
                   kDiskFull);
       }},
      {"heartbeat", [this] { CoreDaySource(*service_, clock_).record_heartbeat(kMondayTenUtc); }},
      {"tamper", [this] { CoreDaySource(*service_, clock_).record_clock_changed(kMondayTenUtc); }},
      {"tamper", [this] { service_->record_service_stopped(kMondayTenUtc); }},
  };
  // Has to come before inserts are refused, and without a profile the events would be turned down
  // by the rules and leave no line.
  create_profile();
  for (const Case& c : cases) {
    fs::remove(log_);
    install_logger(Logger::open(log_));
    // A fresh log of failures: the first line of each is written at once.
    service_ = std::make_shared<CoreService>(service_->shared_core());
    // The lock taken here is a temporary that ends with the statement, so it is not held during
    // c.write(). The object itself lives to the end of the pass and so covers the write.
    tarnwick_core::testing::RefusedInserts full(service_->core().lock()->store);
    c.write();
    EXPECT_EQ(lines_of(log_), std::vector<std::string>{unstored_line(c.what, 1)}) << c.what;
  }
}

// The counterpart to the test above: a refusal alone must not produce a line, only one that comes
// from the store.
TEST_F(UnstoredWritesTest, ARefusalByTheRulesIsNoStorageFailure) {
  // Without a profile every own event is refused: nothing is logged.
  CoreDaySource(*service_, clock_).record_heartbeat(kMondayTenUtc);
  service_->record_service_stopped(kMondayTenUtc);
  EXPECT_EQ(request(R"({"cmd":"start_pass"})").find("error.storage"), std::string::npos);
  EXPECT_TRUE(lines_of(log_).empty());
}

}  // namespace
}  // namespace tarnwick_agent
