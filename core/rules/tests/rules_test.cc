/*
 * Runs the day rules on small hand-made logs and compares the resulting status with values worked
 * out by hand. Most tests share a fixture holding one configuration, a timeline and a time-ordered
 * list of inputs; a test adds events, then asks for the status at a chosen moment. Table-driven
 * tests reuse the one fixture for all their cases, so each case must start by clearing the inputs.
 * The last tests build a whole event log and check the JSON form of a status.
 */
#include "core/rules/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/log/event_log.h"
#include "core/records/events.h"
#include "core/rules/clock.h"

namespace tarnwick_core {

// Failures show a state as its JSON text.
void PrintTo(const DayState& state, std::ostream* out) {
  // gtest finds this overload by argument-dependent lookup, which searches the namespace of
  // DayState; inside the unnamed namespace below it would not be found.
  std::string text;
  json::write(text, state);
  *out << text;
}

namespace {

constexpr int64_t kMinuteMs = 60'000;
// Midnight UTC of a Monday; Saturday is the free weekday of the tests.
const int64_t kMonday = days_from_civil({2024, 3, 11}) * kDayMs;
// Each number is both the day's distance from kMonday and its weekday number, so kSaturday also
// serves as a bit position in free_days.
constexpr int kTuesday = 1, kWednesday = 2, kFriday = 4, kSaturday = 5;

// The instant of a local time on the given day of the test week (offset 0).
int64_t at(int day, int hours, int minutes) {
  // Hours and minutes are UTC, so a test that passes another offset to status must convert: 06:30
  // local at +120 is at(day, 4, 30).
  return kMonday + day * kDayMs + (hours * 60 + minutes) * kMinuteMs;
}

// Builds a goal that one completion finishes. Tests that compare whole goals rely on equal
// arguments giving equal goals, and change single fields afterwards.
Goal goal(std::string id, GoalKind kind, std::vector<std::string> apps = {},
          std::vector<std::string> sites = {}) {
  Goal g;
  g.id = std::move(id);
  g.title = "Goal " + g.id;
  g.kind = kind;
  g.target_minutes = 25;
  g.target_count = 1;
  g.methods = {GoalMethod::kFocusSession, GoalMethod::kHonorDeclaration};
  // The seven low bits are set, so the goal applies on every weekday.
  g.weekdays = 127;
  g.apps = std::move(apps);
  g.sites = std::move(sites);
  return g;
}

// The base configuration of the tests: one key goal, "read", which decides whether the PC is
// locked, and one habit, "walk". The app notes.exe is listed both by "read" and in the common
// focus apps, so a focus on "read" shows whether duplicates are dropped.
Config day_config() {
  Config c;
  c.schedule = {TimeOfDay{390}, TimeOfDay{1350}};  // 06:30 and 22:30
  c.permits_per_day = 3;
  c.permit_minutes = 10;
  c.permit_cooldown_minutes = 60;
  c.emergency_minutes = 30;
  c.emergency_penalty = 1;
  // Off by default, since "walk" is seldom completed in these logs and would otherwise cost a
  // permit in cases about something else.
  c.habit_penalty = false;
  c.goals = {goal("read", GoalKind::kKey, {"windows:exe:S|reader.exe", "windows:exe:S|notes.exe"},
                  {"read.org"}),
             goal("walk", GoalKind::kHabit, {"windows:exe:S|maps.exe"}, {"maps.org"})};
  c.free_days = 1 << kSaturday;
  c.focus_apps = {"windows:exe:S|notes.exe"};
  c.web_allowlist = {"wiki.org"};
  return c;
}

EventKind planned(std::vector<Goal> goals) {
  return EventKind{EventKind::DayPlanned{std::move(goals)}};
}
EventKind pass(uint16_t minutes) {
  return EventKind{EventKind::PassStarted{minutes}};
}
EventKind emergency() {
  return EventKind{EventKind::EmergencyStarted{}};
}
EventKind focus_started(std::string id) {
  return EventKind{EventKind::FocusStarted{std::move(id)}};
}
EventKind focus_ended(std::string id) {
  return EventKind{EventKind::FocusEnded{std::move(id)}};
}
EventKind completed(std::string id) {
  return EventKind{EventKind::GoalCompleted{std::move(id), GoalMethod::kHonorDeclaration, 100, 0}};
}
// The code identifies the request: two grants with the same code count once, so cases give
// distinct codes to grants that should both count.
EventKind local_grant(OfflineAsk ask, std::string code) {
  return EventKind{EventKind::LocalGrant{std::move(ask), std::move(code),
                                         GrantProof{GrantProof::GuardianSecret{}}}};
}

// A day's log under one configuration that has been in force for weeks.
class DayStatusTest : public ::testing::Test {
 public:
  DayStatusTest() { use(day_config()); }

  // Puts one configuration in force from 30 days before the test week, early enough to cover the
  // week of history that the bonus permits look back on. It also resets any start time a case has
  // changed, but leaves the inputs as they are.
  void use(const Config& config) {
    config_ = config;
    timeline_ = {{kMonday - 30 * kDayMs, config}};
  }

  // Keeps the inputs sorted by time, as the rule functions require, even when a test adds an
  // earlier event later. upper_bound places an input after those with the same time, so ties stay
  // in the order they were added.
  void add(int64_t at_ms, EventKind kind) {
    RuleInput input{std::move(kind), at_ms, false};
    const auto later =
        std::upper_bound(inputs_.begin(), inputs_.end(), at_ms,
                         [](int64_t t, const RuleInput& in) { return t < in.at_ms; });
    inputs_.insert(later, std::move(input));
  }

  // Without a result the test fails but goes on with an empty status, instead of reading an empty
  // optional.
  Status status(int64_t t_ms, int32_t offset = 0) const {
    const std::optional<Status> result = day_status(timeline_, inputs_, t_ms, offset);
    EXPECT_TRUE(result.has_value());
    return result.value_or(Status{});
  }

  Config config_;
  ConfigTimeline timeline_;
  std::vector<RuleInput> inputs_;
};

using Sleep = DayState::Sleep;
using Locked = DayState::Locked;
using Pass = DayState::Pass;
using Free = DayState::Free;
using Emergency = DayState::Emergency;

struct StateCase {
  // Printed when the case fails, so it states the rule being checked.
  const char* name;
  // Adds the case's events to the fixture, whose inputs the loop has just cleared.
  std::function<void(DayStatusTest&)> log;
  int64_t t_ms;
  DayState expected;
};

// Each case sets up one state, or two that compete, and checks which wins: an emergency over
// sleep, a pass over a free day and over a focus session. Ends are exclusive: a ten-minute pass
// from 12:00 is gone at 12:10 exactly. Passes, focus sessions, plans and completions from before
// the 06:30 wake belong to the previous day, while a running emergency carries over.
TEST_F(DayStatusTest, OrderOfStates) {
  // Holds just the key goal, so completing "read" is enough to free the day once this plan is set.
  const std::vector<Goal> plan = {day_config().goals[0]};
  // The common lists come first, then what the goal adds. The goal also lists notes.exe, which is
  // already present and appears once. The comparison is sensitive to this order.
  const DayState::Focus read_focus{
      "read", {"windows:exe:S|notes.exe", "windows:exe:S|reader.exe"}, {"wiki.org", "read.org"}};
  const StateCase cases[] = {
      {"before the wake: the previous day's sleep", [](auto&) {}, at(kTuesday, 5, 0), {Sleep{}}},
      {"awake without a plan", [](auto&) {}, at(kTuesday, 12, 0), {Locked{}}},
      {"eve of a free day has no sleep", [](auto&) {}, at(kFriday, 23, 0), {Locked{}}},
      {"night of a free day before a working one", [](auto&) {}, at(kSaturday, 23, 0), {Sleep{}}},
      {"a free weekday", [](auto&) {}, at(kSaturday, 12, 0), {Free{}}},
      {"a pass beats a free day",
       [](DayStatusTest& d) { d.add(at(kSaturday, 12, 0), pass(10)); },
       at(kSaturday, 12, 5),
       {Pass{at(kSaturday, 12, 10)}}},
      {"a pass ends at its minutes",
       [](DayStatusTest& d) { d.add(at(kTuesday, 12, 0), pass(10)); },
       at(kTuesday, 12, 10),
       {Locked{}}},
      {"an emergency beats sleep",
       [](DayStatusTest& d) { d.add(at(kTuesday, 23, 0), emergency()); },
       at(kTuesday, 23, 10),
       {Emergency{at(kTuesday, 23, 30)}}},
      {"an emergency runs to the millisecond before its end",
       [](DayStatusTest& d) { d.add(at(kTuesday, 12, 0), emergency()); },
       at(kTuesday, 12, 30) - 1,
       {Emergency{at(kTuesday, 12, 30)}}},
      {"an emergency ends at its minutes, and so do those before it",
       [](DayStatusTest& d) {
         // Monday's emergency has the later clock time but ended on Monday at 12:40, so it must
         // not outlast Tuesday's, which ends at 12:30.
         d.add(at(0, 12, 10), emergency());
         d.add(at(kTuesday, 12, 0), emergency());
       },
       at(kTuesday, 12, 30),
       {Locked{}}},
      {"an emergency carries over the wake",
       [](DayStatusTest& d) { d.add(at(kTuesday, 6, 20), emergency()); },
       at(kTuesday, 6, 40),
       {Emergency{at(kTuesday, 6, 50)}}},
      {"a pass does not cross the wake",
       [](DayStatusTest& d) { d.add(at(kTuesday, 6, 20), pass(60)); },
       at(kTuesday, 6, 40),
       {Locked{}}},
      {"a focus session does not cross the wake",
       [&](DayStatusTest& d) {
         // Both events precede the 06:30 wake and so fall in Monday's day; at 07:00 neither the
         // plan nor the open session counts.
         d.add(at(kTuesday, 6, 0), planned(plan));
         d.add(at(kTuesday, 6, 10), focus_started("read"));
       },
       at(kTuesday, 7, 0),
       {Locked{}}},
      {"a running focus session",
       [&](DayStatusTest& d) {
         d.add(at(kTuesday, 9, 0), planned(plan));
         d.add(at(kTuesday, 10, 0), focus_started("read"));
       },
       at(kTuesday, 10, 30),
       {read_focus}},
      {"a pass during focus, and the focus after it",
       [&](DayStatusTest& d) {
         d.add(at(kTuesday, 9, 0), planned(plan));
         d.add(at(kTuesday, 10, 0), focus_started("read"));
         // The pass covers 10:05 up to 10:15. It does not close the session, so at 10:15 the focus
         // shows again without a new start.
         d.add(at(kTuesday, 10, 5), pass(10));
       },
       at(kTuesday, 10, 15),
       {read_focus}},
      {"an ended focus session",
       [&](DayStatusTest& d) {
         d.add(at(kTuesday, 9, 0), planned(plan));
         d.add(at(kTuesday, 10, 0), focus_started("read"));
         d.add(at(kTuesday, 10, 20), focus_ended("read"));
       },
       at(kTuesday, 10, 30),
       {Locked{}}},
      {"a later focus on another goal takes over",
       [&](DayStatusTest& d) {
         d.add(at(kTuesday, 9, 0), planned(plan));
         d.add(at(kTuesday, 10, 0), focus_started("read"));
         // No end of the "read" session is logged; the later start alone replaces it. "walk" is
         // not in the plan but is still one of today's goals through the configuration.
         d.add(at(kTuesday, 10, 10), focus_started("walk"));
       },
       at(kTuesday, 10, 30),
       {DayState::Focus{"walk",
                        {"windows:exe:S|notes.exe", "windows:exe:S|maps.exe"},
                        {"wiki.org", "maps.org"}}}},
      {"a plan's goal allows only apps and sites that configured goals list",
       [&](DayStatusTest& d) {
         // A plan cannot open new apps or sites. game.exe and game.org appear in no configured
         // goal and are dropped, maps.exe is kept because "walk" lists it, and read.org because
         // "read" does. wiki.org is already in the common list.
         d.add(at(kTuesday, 9, 0),
               planned({goal("extra", GoalKind::kKey,
                             {"windows:exe:S|game.exe", "windows:exe:S|maps.exe"},
                             {"game.org", "read.org", "wiki.org"})}));
         // The session names a goal known only from the plan, so its lists must be looked up in
         // today's goals.
         d.add(at(kTuesday, 10, 0), focus_started("extra"));
       },
       at(kTuesday, 10, 30),
       {DayState::Focus{"extra",
                        {"windows:exe:S|notes.exe", "windows:exe:S|maps.exe"},
                        {"wiki.org", "read.org"}}}},
      {"a focus on a goal that is not today's allows the common lists",
       [](DayStatusTest& d) { d.add(at(kTuesday, 10, 0), focus_started("gone")); },
       at(kTuesday, 10, 30),
       {DayState::Focus{"gone", {"windows:exe:S|notes.exe"}, {"wiki.org"}}}},
      {"every key goal done",
       [&](DayStatusTest& d) {
         d.add(at(kTuesday, 9, 0), planned(plan));
         // The habit "walk" is still undone, but only key goals hold the PC locked.
         d.add(at(kTuesday, 10, 0), completed("read"));
       },
       at(kTuesday, 10, 30),
       {Free{}}},
      {"a completion of yesterday does not count",
       [&](DayStatusTest& d) {
         // 06:00 is before the wake, so this completion belongs to Monday although the date is
         // already Tuesday.
         d.add(at(kTuesday, 6, 0), completed("read"));
         d.add(at(kTuesday, 9, 0), planned(plan));
       },
       at(kTuesday, 10, 30),
       {Locked{}}},
      {"a rest day granted today",
       [](DayStatusTest& d) { d.add(at(kTuesday, 9, 0), EventKind{EventKind::RestDayGranted{}}); },
       at(kTuesday, 10, 0),
       {Free{}}},
      {"an offline rest day",
       [](DayStatusTest& d) {
         d.add(at(kTuesday, 9, 0), local_grant(OfflineAsk{OfflineAsk::RestDay{}}, "c1"));
       },
       at(kTuesday, 10, 0),
       {Free{}}},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so events left from the previous case would change this one.
    inputs_.clear();
    c.log(*this);
    EXPECT_EQ(status(c.t_ms).state, c.expected) << c.name;
  }
}

TEST_F(DayStatusTest, DayBoundsAndSleepStart) {
  // At 05:00 on Tuesday the day is still Monday's: it began at 06:30 on Monday, and its sleep
  // began at 22:30.
  const Status early = status(at(kTuesday, 5, 0));
  EXPECT_EQ(early.day_start_ms, at(0, 6, 30));
  EXPECT_EQ(early.next_wake_ms, at(kTuesday, 6, 30));
  EXPECT_EQ(early.sleep_at_ms, at(0, 22, 30));
  EXPECT_TRUE(early.needs_plan);

  EXPECT_EQ(status(at(kFriday, 23, 0)).sleep_at_ms, std::nullopt);
  EXPECT_EQ(status(at(kSaturday, 23, 0)).sleep_at_ms, at(kSaturday, 22, 30));

  // With an offset of 120 minutes, 06:30 local time is 04:30 UTC.
  const Status shifted = status(at(kTuesday, 12, 0), 120);
  EXPECT_EQ(shifted.day_start_ms, at(kTuesday, 4, 30));
}

TEST_F(DayStatusTest, FreeWeekdayAndRestDay) {
  const Status saturday = status(at(kSaturday, 12, 0));
  EXPECT_TRUE(saturday.free_day);
  EXPECT_FALSE(saturday.needs_plan);
  EXPECT_TRUE(saturday.goals.empty());

  add(at(kTuesday, 9, 0), EventKind{EventKind::RestDayGranted{}});
  const Status rest = status(at(kTuesday, 10, 0));
  EXPECT_TRUE(rest.free_day);
  EXPECT_FALSE(rest.needs_plan);
  // Unlike a free weekday, a rest day keeps its goals in the list; they just no longer lock the
  // PC. The size is asserted first because the next line indexes the list.
  ASSERT_EQ(rest.goals.size(), 2u);
  EXPECT_EQ(rest.goals[0].goal_id, "read");
}

TEST_F(DayStatusTest, PlansAndGoalsWithoutKeyGoals) {
  Config no_goals = day_config();
  no_goals.goals.clear();
  use(no_goals);
  const Status unplanned = status(at(kTuesday, 10, 0));
  // Having no key goal is not enough to be free: until a plan is set the PC stays locked.
  EXPECT_EQ(unplanned.state, DayState{Locked{}});
  EXPECT_TRUE(unplanned.needs_plan);

  // The plan adds only a habit, so no key goal is open and the day becomes free.
  add(at(kTuesday, 9, 0), planned({goal("stretch", GoalKind::kHabit)}));
  const Status habits = status(at(kTuesday, 10, 0));
  EXPECT_EQ(habits.state, DayState{Free{}});
  EXPECT_FALSE(habits.needs_plan);
}

TEST_F(DayStatusTest, GoalProgressCountsAndFocusMinutes) {
  Goal zero_target = goal("read", GoalKind::kKey);
  zero_target.target_count = 0;
  add(at(kTuesday, 6, 10), focus_started("read"));  // yesterday: counts nothing today
  add(at(kTuesday, 9, 0), planned({zero_target}));
  add(at(kTuesday, 9, 5), focus_ended("read"));  // no open session today: ignored
  add(at(kTuesday, 10, 0), focus_started("read"));
  add(at(kTuesday, 10, 40), focus_ended("read"));
  add(at(kTuesday, 11, 0), focus_started("read"));
  // The closed session gives 40 minutes, from 10:00 to 10:40. The open one has run 20 minutes and
  // 59.999 seconds since 11:00 and counts 20, as the unfinished minute is dropped. The total is
  // 60.
  const Status s = status(at(kTuesday, 11, 20) + 59'999);
  ASSERT_FALSE(s.goals.empty());
  EXPECT_EQ(s.goals[0].focus_minutes, 60);
  EXPECT_EQ(s.goals[0].target_count, 1);
  EXPECT_EQ(s.goals[0].done_count, 0);
  EXPECT_FALSE(s.goals[0].completed) << "focus minutes alone do not complete a goal";

  add(at(kTuesday, 12, 0), completed("read"));
  add(at(kTuesday, 12, 1), completed("read"));
  const Status done = status(at(kTuesday, 12, 5));
  // Completions are counted past the target of 1 rather than stopped at it.
  EXPECT_EQ(done.goals[0].done_count, 2);
  EXPECT_TRUE(done.goals[0].completed);
}

// A planned goal with a configured id replaces the configured goal only when it is no easier.
// "read" now needs three completions and is taken whole, new title included; "walk" gains an extra
// way to be completed, so the configured version stays.
TEST_F(DayStatusTest, PlanTightensConfiguredGoalsAndAddsItsOwn) {
  Goal tighter = goal("read", GoalKind::kKey);
  tighter.title = "Read more";
  tighter.target_count = 3;
  Goal looser = goal("walk", GoalKind::kKey);
  looser.methods.push_back(GoalMethod::kWitness);
  // The plan's order is deliberately unlike the configuration's: the result lists configured goals
  // first in their own order, then the plan's additions.
  add(at(kTuesday, 9, 0), planned({goal("extra", GoalKind::kHabit), looser, tighter}));
  const std::vector<Goal> goals = today_goals(timeline_, inputs_, at(kTuesday, 10, 0), 0);
  ASSERT_EQ(goals.size(), 3u);
  EXPECT_EQ(goals[0], tighter);
  EXPECT_EQ(goals[1], config_.goals[1]);
  EXPECT_EQ(goals[2].id, "extra");
  EXPECT_EQ(find_today_goal(timeline_, inputs_, at(kTuesday, 10, 0), 0, "extra")->kind,
            GoalKind::kHabit);
  EXPECT_EQ(find_today_goal(timeline_, inputs_, at(kTuesday, 10, 0), 0, "none"), std::nullopt);
  // An empty timeline has no configuration in force, so there are no goals even though a plan was
  // logged.
  EXPECT_TRUE(today_goals({}, inputs_, at(kTuesday, 10, 0), 0).empty());
}

// The plan starts as a and b. The second plan drops b and is ignored, the third keeps both and
// adds c, and the last drops a and b and is ignored too, which leaves three goals.
TEST_F(DayStatusTest, LaterPlanMustKeepEveryGoal) {
  add(at(kTuesday, 9, 0), planned({goal("a", GoalKind::kKey), goal("b", GoalKind::kKey)}));
  add(at(kTuesday, 9, 1), planned({goal("a", GoalKind::kKey)}));
  add(at(kTuesday, 9, 2),
      planned({goal("a", GoalKind::kKey), goal("b", GoalKind::kKey), goal("c", GoalKind::kKey)}));
  add(at(kTuesday, 9, 3), planned({goal("c", GoalKind::kKey)}));
  const auto plan = day_plan(inputs_, {at(kTuesday, 6, 30), at(kTuesday, 10, 0)});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->size(), 3u);
  // The range starts after the last plan, and plans before it are not carried in.
  EXPECT_EQ(day_plan(inputs_, {at(kTuesday, 9, 4), at(kTuesday, 10, 0)}), std::nullopt);
}

struct PermitCase {
  const char* name;
  // Changes a fresh copy of the base configuration, so one case's settings cannot reach the next.
  std::function<void(Config&)> config;
  std::function<void(DayStatusTest&)> log;
  int expected;
};

// Permits left are the daily allowance less yesterday's penalties, plus grants and the unspent
// weekly bonus, less today's passes. Two emergencies yesterday and one pass today give 3 - 2 - 1 =
// 0. Passes beyond a day's own allowance draw on the bonus.
TEST_F(DayStatusTest, AllowancePenaltiesGrantsAndWeeklyBonus) {
  const int64_t today = at(kFriday, 12, 0);
  const int64_t yesterday = at(kFriday - 1, 12, 0);
  const PermitCase cases[] = {
      {"a fresh day", [](Config&) {}, [](auto&) {}, 3},
      {"two emergencies yesterday and one pass today", [](Config&) {},
       [&](DayStatusTest& d) {
         d.add(yesterday, emergency());
         d.add(yesterday + 1, emergency());
         d.add(today - 1, pass(10));
       },
       0},
      {"passes of yesterday do not count", [](Config&) {},
       [&](DayStatusTest& d) { d.add(yesterday, pass(10)); }, 3},
      {"a guardian's grant and offline grants, the fourth and a repeated code ignored",
       [](Config& c) { c.permits_per_day = 0; },
       [&](DayStatusTest& d) {
         // With a daily allowance of 0, the guardian's grant gives one permit. Of the offline
         // grants, the repeated "a" is skipped and the first three distinct codes, a, b and c, are
         // taken. The rest day "b" uses one of those places without giving a permit, so a and c
         // add two, for 3 in all; "d" comes too late.
         d.add(today - 6, EventKind{EventKind::GrantPermit{30}});
         d.add(today - 5, local_grant(OfflineAsk{OfflineAsk::ExtraPermit{15}}, "a"));
         d.add(today - 4, local_grant(OfflineAsk{OfflineAsk::ExtraPermit{15}}, "a"));
         d.add(today - 3, local_grant(OfflineAsk{OfflineAsk::RestDay{}}, "b"));
         d.add(today - 2, local_grant(OfflineAsk{OfflineAsk::ExtraPermit{15}}, "c"));
         d.add(today - 1, local_grant(OfflineAsk{OfflineAsk::ExtraPermit{15}}, "d"));
       },
       3},
      {"a habit left undone yesterday", [](Config& c) { c.habit_penalty = true; },
       [&](DayStatusTest& d) { d.add(yesterday, planned({})); }, 2},
      {"a habit left undone on a rest day", [](Config& c) { c.habit_penalty = true; },
       [&](DayStatusTest& d) { d.add(yesterday, EventKind{EventKind::RestDayGranted{}}); }, 3},
      {"a habit done yesterday", [](Config& c) { c.habit_penalty = true; },
       [&](DayStatusTest& d) { d.add(yesterday, completed("walk")); }, 3},
      {"no habit penalty for a day before the rules came into force",
       [](Config& c) { c.habit_penalty = true; },
       [&](DayStatusTest& d) { d.timeline_.front().start_ms = today - 2 * 60 * kMinuteMs; }, 3},
      {"nor for the day before rules that came in at the wake",
       [](Config& c) { c.habit_penalty = true; },
       [&](DayStatusTest& d) { d.timeline_.front().start_ms = at(kFriday, 6, 30); }, 3},
      {"a first day that began before the rules counts", [](Config& c) { c.habit_penalty = true; },
       [&](DayStatusTest& d) { d.timeline_.front().start_ms = yesterday; }, 2},
      {"a first day's pass is not charged to the weekly bonus",
       [](Config& c) {
         c.habit_penalty = true;
         c.permits_per_day = 1;
         c.weekly_bonus_permits = 2;
       },
       [&](DayStatusTest& d) {
         // The rules start at 11:00 on Thursday. Wednesday's undone habit must cost nothing, or
         // Thursday's allowance would fall from 1 to 0 and its pass would be charged to the bonus.
         // As it is, 1 + 2 = 3 remain on Friday.
         d.timeline_.front().start_ms = yesterday - 60 * kMinuteMs;
         d.add(yesterday, pass(10));
         d.add(yesterday + 1, completed("walk"));
       },
       3},
      {"a second pass draws on the weekly bonus",
       [](Config& c) {
         c.permits_per_day = 1;
         c.weekly_bonus_permits = 2;
       },
       [&](DayStatusTest& d) {
         // The first pass uses the daily allowance of 1 and the second takes one of the two bonus
         // permits, which leaves 1.
         d.add(today - 2, pass(10));
         d.add(today - 1, pass(10));
       },
       1},
      {"an excess six days ago still draws on the bonus",
       [](Config& c) {
         c.permits_per_day = 1;
         c.weekly_bonus_permits = 2;
       },
       [&](DayStatusTest& d) {
         // Two passes against an allowance of 1 exceed it by one. The bonus looks at today and the
         // six days before, so one of its two permits is spent and 1 + 1 = 2 remain.
         d.add(today - 6 * kDayMs, pass(10));
         d.add(today - 6 * kDayMs + 1, pass(10));
       },
       2},
      {"an excess seven days ago no longer does",
       [](Config& c) {
         c.permits_per_day = 1;
         c.weekly_bonus_permits = 2;
       },
       [&](DayStatusTest& d) {
         // The same excess one day earlier falls outside that window, so the bonus is whole again:
         // 1 + 2 = 3.
         d.add(today - 7 * kDayMs, pass(10));
         d.add(today - 7 * kDayMs + 1, pass(10));
       },
       3},
      {"capped at 255",
       [](Config& c) {
         // The sum of 510 does not fit the 8-bit field, so it is capped instead of wrapping round.
         c.permits_per_day = 255;
         c.weekly_bonus_permits = 255;
       },
       [](auto&) {}, 255},
  };
  for (const auto& c : cases) {
    Config config = day_config();
    c.config(config);
    // Must come before the case's log function, since some of those move the start of the timeline
    // that this call resets.
    use(config);
    inputs_.clear();
    c.log(*this);
    // Converted to int because a failing uint8_t would be printed as a character.
    EXPECT_EQ(int{status(today).permits_left}, c.expected) << c.name;
  }
}

TEST_F(DayStatusTest, LaterBedtimeGrants) {
  add(at(kTuesday, 9, 0), local_grant(OfflineAsk{OfflineAsk::LaterBedtime{90}}, "a"));
  add(at(kTuesday, 9, 1), local_grant(OfflineAsk{OfflineAsk::LaterBedtime{60}}, "b"));
  const Status later = status(at(kTuesday, 23, 40));
  // The two grants add up to 150 minutes, but bedtime moves by only 120, from 22:30 to 00:30. The
  // larger grant alone would give midnight.
  EXPECT_EQ(later.sleep_at_ms, at(kWednesday, 0, 30));
  EXPECT_EQ(later.state, DayState{Locked{}});
  // The same instant as sleep_at_ms: sleep begins exactly then, not a millisecond later.
  EXPECT_EQ(status(at(kTuesday, 0, 30) + kDayMs).state, DayState{Sleep{}});

  Config short_night = day_config();
  // A bedtime earlier on the clock than the wake falls on the next date. The grants added above
  // still apply and would move 05:00 to 07:00, past the 06:30 wake, so sleep is held to one minute
  // before it.
  short_night.schedule.bedtime.minutes = 300;  // 05:00, ninety minutes before the wake
  use(short_night);
  EXPECT_EQ(status(at(kTuesday, 23, 0)).sleep_at_ms, at(kWednesday, 6, 29));
  EXPECT_EQ(status(at(kWednesday, 6, 28)).state, DayState{Locked{}});
  EXPECT_EQ(status(at(kWednesday, 6, 29)).state, DayState{Sleep{}});
}

// Feeds in times of day beyond 24 hours and instants at the ends of the 64-bit range. Few exact
// results are checked; the point is that the day keeps its length and the permits stay within the
// allowance.
TEST_F(DayStatusTest, OddTimesDoNotCrash) {
  for (uint16_t wake : {uint16_t{1440}, uint16_t{1500}, uint16_t{65'535}}) {
    Config odd = day_config();
    odd.schedule.wake.minutes = wake;
    odd.schedule.bedtime.minutes = 65'000;
    use(odd);
    // Inputs pile up over the passes of the loop, so later rounds also see repeated codes.
    add(at(kTuesday, 9, 0), local_grant(OfflineAsk{OfflineAsk::LaterBedtime{65'535}}, "a"));
    add(at(kTuesday, 9, 1), local_grant(OfflineAsk{OfflineAsk::LaterBedtime{65'535}}, "b"));
    const Status s = status(at(kTuesday, 0, 30));
    EXPECT_EQ(s.next_wake_ms - s.day_start_ms, kDayMs);
  }
  use(day_config());
  // The end of this emergency, and of the pass below, lies beyond the largest 64-bit value, so a
  // plain addition would overflow.
  add(INT64_MAX - 1, emergency());
  add(INT64_MAX, pass(65'535));
  // With this start a configuration is in force at every instant tried below, the smallest
  // included.
  timeline_ = {{INT64_MIN, day_config()}};
  for (int64_t t : {INT64_MIN, int64_t{0}, INT64_MAX})
    EXPECT_LE(status(t).permits_left, 3);
}

TEST_F(DayStatusTest, NoConfigurationInForce) {
  EXPECT_EQ(day_status({}, inputs_, at(kTuesday, 10, 0), 0), std::nullopt);
  // A configuration counts from its start time on, so one millisecond earlier there is none.
  EXPECT_EQ(day_status(timeline_, inputs_, timeline_[0].start_ms - 1, 0), std::nullopt);
  EXPECT_EQ(current_status(EventLog{}, at(kTuesday, 10, 0), 0), std::nullopt);
}

// The status of a whole log: a family profile when a member is a guardian.
TEST(CurrentStatusTest, FamilyFlagComesFromTheMembers) {
  EventLog log;
  // Puts an accepted configuration change straight into the log, without signing it. The sequence
  // number follows the number of events so far, so calls must be made in time order.
  const auto accept = [&](std::string id, int64_t at_ms, uint8_t permits) {
    Config config = day_config();
    config.permits_per_day = permits;
    SignedEvent event;
    event.body.author = std::string(64, 'a');
    event.body.seq = log.accepted.size() + 1;
    event.body.at_ms = at_ms;
    event.body.kind.value = EventKind::ConfigChanged{config, 0};
    log.accepted.emplace(std::move(id), std::move(event));
  };
  accept("1", at(0, 9, 0), 3);
  accept("2", at(0, 10, 0), 5);  // laxer, not by a guardian
  // Marks only the stricter first change as a guardian's. The set alone has no effect yet, because
  // the log has no guardian among its members.
  log.guardian_events.insert("1");
  const int64_t tuesday = at(kTuesday, 12, 0);

  // Without a guardian member the later change simply applies, so its 5 permits are in force.
  EXPECT_EQ(current_status(log, tuesday, 0)->permits_left, 5);
  log.members = {Member{"g", "age1g", "Phone", Role::kGuardian, "", false}};
  // The same events now form a family profile, in which a laxer change needs a guardian, so the
  // first configuration stays in force.
  EXPECT_EQ(current_status(log, tuesday, 0)->permits_left, 3);
}

TEST(StatusJsonTest, WrittenTextAndRoundTripOfEveryState) {
  Status status;
  status.state = {DayState::Focus{"read", {"windows:pfn:A"}, {}}};
  status.permits_left = 2;
  status.day_start_ms = -5;
  status.next_wake_ms = 86'399'995;
  status.needs_plan = true;
  status.goals = {GoalProgress{"read", "Read", GoalKind::kHabit, 1, 2, 3, 4, false}};
  std::string text;
  write_status_json(status, text);
  // Pins the field order and names. The variant's tag sits inside the nested object, and an absent
  // sleep time is written as null rather than left out.
  EXPECT_EQ(text,
            R"({"state":{"state":"focus","goal_id":"read","apps":["windows:pfn:A"],"sites":[]},)"
            R"("permits_left":2,"day_start_ms":-5,"next_wake_ms":86399995,"sleep_at_ms":null,)"
            R"("free_day":false,"needs_plan":true,"goals":[{"goal_id":"read","title":"Read",)"
            R"("kind":"habit","done_count":1,"target_count":2,"focus_minutes":3,)"
            R"("target_minutes":4,"completed":false}]})");

  // One value of each alternative of the variant, with a negative time and both filled and empty
  // payloads, so each tag is written and read back.
  const DayState states[] = {{Sleep{}}, {Locked{}},      {Pass{7}},
                             {Free{}},  {Emergency{-7}}, {DayState::Focus{"g", {"a", "b"}, {"s"}}}};
  for (const DayState& state : states) {
    status.state = state;
    // Covers a sleep time that is present, since the text above covered null.
    status.sleep_at_ms = 12;
    std::string written;
    write_status_json(status, written);
    const auto value = json::parse(written);
    // Stops the test here, as the next line reads the parsed value.
    ASSERT_TRUE(value.has_value()) << written;
    const auto read = read_status_json(*value);
    ASSERT_TRUE(read.has_value()) << written;
    EXPECT_EQ(*read, status) << written;
  }
}

}  // namespace
}  // namespace tarnwick_core
