/*
 * Drives the day source, and then the whole enforcer loop, on a real core whose clock is a fake.
 * Requests go through ipc_request_task as the app's would, and change the core's state; the day
 * source reads that state at a clock tick and turns it into a locked or focus day. The enforcer
 * acts on that day against in-memory processes and writes its status to the same shared record the
 * requests use. Time moves just when a test advances the clock.
 */
#include "desktop/agent/day_source.h"

#include <gtest/gtest.h>

#include "desktop/agent/agent_status.h"
#include "desktop/agent/secret_store.h"
#include "desktop/agent/tests/enforce_doubles.h"
#include "platform/process_double.h"
#include "platform/tests/scratch_dir.h"

namespace tarnwick_agent {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

constexpr int64_t kMondayTenUtc = 1'797'242'400'000;  // 2026-12-14 10:00 UTC
// The minutes count from midnight: 420 is 07:00 and 1380 is 23:00, so the test time, minute 600 in
// UTC, lies between waking and bedtime. The single goal and the essential app carry the names the
// tests look for in the day.
constexpr char kConfigJson[] =
    R"({"schedule":{"wake":{"minutes":420},"bedtime":{"minutes":1380}},"permits_per_day":3,)"
    R"("permit_minutes":5,"permit_cooldown_minutes":30,"emergency_minutes":30,)"
    R"("emergency_penalty":1,"habit_penalty":true,"goals":[{"id":"read","title":"Read",)"
    R"("kind":"key","target_minutes":25,"target_count":1,"methods":["focus_session"],)"
    R"("weekdays":127,"apps":["linux:exe:okular|okular"],"sites":["books.example"]}],)"
    R"("free_days":0,"essential_apps":["linux:exe:coreutils|sleep"],"focus_apps":[],)"
    R"("web_allowlist":[]})";

// The loop's day source on a real core (an encrypted store in a scratch
// folder), with the enforcer's other parts in memory.
class DaySourceTest : public testing::Test {
 protected:
  DaySourceTest() {
    clock_.set_wall_ms(kMondayTenUtc);
    clock_.set_tick_ms(1'000'000);
  }

  // Static because it runs in a member initializer and needs nothing but the folder. A failed open
  // makes value() throw, so no test runs on a missing service.
  static std::shared_ptr<CoreService> open_service(const fs::path& dir) {
    fs::create_directories(dir / "secrets");
    auto secrets = std::make_shared<SealedSecretStore>(
        std::make_shared<tarnwick_platform::SealedSecretFiles>(dir / "secrets", dir / "host.key"));
    return std::static_pointer_cast<CoreService>(
        open_core_service(dir / "core.db", secrets).value());
  }

  // The app's road: the agent's request task on the shared status record.
  std::string request(const std::string& line) {
    return ipc_request_task(*service_, clock_, status_, line);
  }
  void create_profile() {
    ASSERT_EQ(request(R"({"cmd":"create_profile","label":"PC","config":)" +
                      std::string(kConfigJson) + "}"),
              R"({"type":"ok"})");
  }
  int clock_change_events() {
    int count = 0;
    for (const auto& [id, event] : service_->core().lock()->log.accepted) {
      // get_if gives null for events of other kinds, so the next line tests the pointer first and
      // then adds 0 or 1.
      const auto* tamper = std::get_if<tarnwick_core::EventKind::Tamper>(&event.body.kind.value);
      count += tamper && tamper->what == tarnwick_core::TamperKind::kClockChanged;
    }
    return count;
  }

  // The order matters: the folder must exist before the service opens its database in it, and
  // source_ is built from the service and the clock.
  tarnwick_platform::testing_support::ScratchDir dir_;
  std::shared_ptr<CoreService> service_ = open_service(dir_.path());
  tarnwick_platform::FakeClock clock_;
  SharedAgentStatus status_;
  CoreDaySource source_{*service_, clock_};
};

TEST_F(DaySourceTest, WithoutAProfileThereIsNoDayAndNoConfiguration) {
  Tick time = source_.clock_tick();
  // The tick reports the time even without a profile; just the day is absent.
  EXPECT_EQ(time.now_ms, kMondayTenUtc);
  EXPECT_FALSE(source_.day(time).has_value());
}

TEST_F(DaySourceTest, ALockedDayCarriesTheEssentialAppsInForce) {
  create_profile();
  Tick time = source_.clock_tick();
  auto day = source_.day(time);
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->kind, DayKind::locked);
  // A locked day names no apps of its own, so the essential ones arrive in a separate field.
  EXPECT_TRUE(day->apps.empty());
  EXPECT_EQ(day->essential_apps, std::vector<std::string>{"linux:exe:coreutils|sleep"});
}

TEST_F(DaySourceTest, AFocusSessionCarriesItsAppsAndSites) {
  create_profile();
  // The request names just the goal; the apps and sites expected below come from that goal's entry
  // in the configuration.
  ASSERT_EQ(request(R"({"cmd":"start_focus","goal_id":"read"})"), R"({"type":"ok"})");
  auto day = source_.day(source_.clock_tick());
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->kind, DayKind::focus);
  EXPECT_EQ(day->apps, std::vector<std::string>{"linux:exe:okular|okular"});
  EXPECT_EQ(day->sites, std::vector<std::string>{"books.example"});
}

TEST_F(DaySourceTest, AClockChangeIsRecordedAsThisDevicesTamperEvent) {
  create_profile();
  source_.record_clock_changed(source_.clock_tick().now_ms);
  EXPECT_EQ(clock_change_events(), 1);
}

// The whole loop on the real core and the shared status record: a locked
// day closes a blocked program after the grace and spares an essential one;
// a pass started through the app's road makes the next tick stand down.
class EnforcerOnCoreTest : public DaySourceTest {
 protected:
  // The default value of game_ is set before this body runs, so the id assigned here stays. The
  // two programs differ in one point: sleep is listed as essential in the configuration.
  EnforcerOnCoreTest() {
    game_ = processes_.start("/home/user/game", {{"linux:exe:games|game"}, false});
    processes_.start("/usr/bin/sleep", {{"linux:exe:coreutils|sleep"}, false});
  }

  tarnwick_platform::InMemoryProcessSource processes_;
  RecordingPolicies policies_;
  RecordingLauncher launcher_;
  RecordingLog log_;
  // Declared after the parts it is given, so that they exist when it is built and outlive it.
  Enforcer enforcer_{{source_, clock_, processes_, policies_, launcher_, status_, log_},
                     "/opt/tarnwick",
                     dir_.path()};
  uint32_t game_ = 0;
};

TEST_F(EnforcerOnCoreTest, WithoutAProfileTheLoopStandsDown) {
  enforcer_.start();
  enforcer_.tick();
  // A full grace passes, so a loop that had wrongly begun one would close the game at the next
  // tick.
  clock_.advance_ms(kGraceMs);
  enforcer_.tick();
  EXPECT_TRUE(processes_.terminated().empty());
  EXPECT_FALSE(status_.copy().grace_until_ms.has_value());
}

TEST_F(EnforcerOnCoreTest, ALockedDayClosesBlockedProgramsUntilAPassStarts) {
  create_profile();
  enforcer_.start();
  enforcer_.tick();
  // The first tick only starts the grace: its end is the current time plus kGraceMs, and nothing
  // is closed yet.
  EXPECT_EQ(status_.copy().grace_until_ms, kMondayTenUtc + kGraceMs);
  EXPECT_TRUE(processes_.terminated().empty());

  // This lands exactly on the end of the grace, which already counts as over.
  clock_.advance_ms(kGraceMs);
  enforcer_.tick();
  EXPECT_EQ(processes_.terminated(), std::vector<uint32_t>{game_});
  EXPECT_NE(request(R"({"cmd":"status"})").find(R"("blocked_app":"game")"), std::string::npos);

  ASSERT_EQ(request(R"({"cmd":"start_pass"})"), R"({"type":"ok"})");
  // terminated() keeps earlier entries, so the unchanged list below means that this second game
  // was left running.
  processes_.start("/home/user/game", {{"linux:exe:games|game"}, false});
  clock_.advance_ms(300);
  enforcer_.tick();
  EXPECT_EQ(processes_.terminated(), std::vector<uint32_t>{game_});
  // Standing down must also clear the status, or the app would go on showing a block and a grace
  // that no longer apply.
  const tarnwick_core::AgentStatus after_pass = status_.copy();
  EXPECT_FALSE(after_pass.blocked_app.has_value());
  EXPECT_FALSE(after_pass.blocked_at_ms.has_value());
  EXPECT_FALSE(after_pass.grace_until_ms.has_value());
}

}  // namespace
}  // namespace tarnwick_agent
