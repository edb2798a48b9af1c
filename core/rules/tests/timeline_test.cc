/*
 * Checks the strictness comparison between two configurations, and the timeline of configurations
 * rebuilt from a log of changes, member lists and contact approvals. The comparison tests alter
 * one base configuration, or single schedules and goals, and ask whether the result is at least as
 * strict. The timeline tests append inputs to a fixture in the order they are to be applied,
 * rebuild the whole timeline at each query and compare the entries' start times. Permits per day
 * serve as the label of a configuration there, so most expectations are pairs of start and
 * permits.
 */
#include "core/rules/timeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/rules/clock.h"
#include "core/records/events.h"

namespace tarnwick_core {
namespace {

// The times below are milliseconds, while schedules count minutes of the day, so 390 * kMinuteMs
// is 06:30 as an offset from midnight.
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kMinuteMs = 60'000;
// Midnight UTC of a Monday; the tests run at offset 0 unless they say so.
const int64_t kMonday = days_from_civil({2024, 3, 11}) * kDayMs;
// The usual moment of a change: inside Monday's waking hours, so the next wake is the following
// morning.
const int64_t kMonday1500 = kMonday + 15 * kHourMs;
// 390 minutes is the wake time in base_config(), so this is Tuesday 06:30, where a laxer change
// made on Monday afternoon takes effect. It has to move along with that wake time.
const int64_t kTuesdayWake = kMonday + kDayMs + 390 * kMinuteMs;

// Builds a goal whose id and kind are the only things that vary, so two goals made here with
// different ids differ in nothing else that goal_is_kept compares. Weekdays 31 sets bits 0 to 4,
// Monday to Friday, which leaves bits to add as well as to clear.
Goal goal(std::string id, GoalKind kind = GoalKind::kKey) {
  Goal g;
  g.id = std::move(id);
  g.title = "Title";
  g.kind = kind;
  g.target_minutes = 30;
  g.target_count = 2;
  g.methods = {GoalMethod::kFocusSession, GoalMethod::kHonorDeclaration};
  g.weekdays = 31;
  g.apps = {"windows:exe:S|read.exe"};
  g.sites = {"read.org"};
  return g;
}

// The reference point of the strictness cases. Numbers sit away from zero and lists are filled so
// that each can be moved both ways. The schedule is given as wake, then bedtime: awake from 06:30
// to 22:30. The free_days value 32 is bit 5, Saturday.
Config base_config() {
  Config c;
  c.schedule = {TimeOfDay{390}, TimeOfDay{1350}};
  c.permits_per_day = 3;
  c.permit_minutes = 10;
  c.permit_cooldown_minutes = 60;
  c.emergency_minutes = 30;
  c.emergency_penalty = 1;
  c.habit_penalty = true;
  c.goals = {goal("read")};
  c.free_days = 32;
  c.essential_apps = {"windows:exe:S|mail.exe", "windows:pfn:Calc"};
  c.focus_apps = {"windows:exe:S|notes.exe"};
  c.web_allowlist = {"wiki.org"};
  c.weekly_bonus_permits = 2;
  c.auth.local = {AuthFactor::kPin};
  return c;
}

// One edit of base_config() and whether the edited configuration still counts as at least as
// strict as the untouched one.
struct StrictnessCase {
  const char* name;
  std::function<void(Config&)> change;
  bool stricter;
};

// Edits one aspect at a time, so a wrong answer points at a single condition of
// config_is_stricter. The equal case expects true: the comparison means "no laxer", not "strictly
// tighter". Bit 7 of a weekday mask is ignored, so 32 | 128 compares like 32, whereas 96 adds
// Sunday and is laxer.
TEST(ConfigIsStricterTest, EachKeyInBothDirections) {
  const StrictnessCase cases[] = {
      {"equal", [](Config&) {}, true},
      {"fewer passes", [](Config& c) { c.permits_per_day = 2; }, true},
      {"more passes", [](Config& c) { c.permits_per_day = 4; }, false},
      {"longer passes", [](Config& c) { c.permit_minutes = 11; }, false},
      {"shorter cooldown", [](Config& c) { c.permit_cooldown_minutes = 59; }, false},
      {"longer cooldown", [](Config& c) { c.permit_cooldown_minutes = 61; }, true},
      {"longer emergency", [](Config& c) { c.emergency_minutes = 31; }, false},
      {"lower emergency penalty", [](Config& c) { c.emergency_penalty = 0; }, false},
      {"habit penalty off", [](Config& c) { c.habit_penalty = false; }, false},
      {"one more free day", [](Config& c) { c.free_days = 96; }, false},
      {"no free day", [](Config& c) { c.free_days = 0; }, true},
      {"unused eighth weekday bit", [](Config& c) { c.free_days = 32 | 128; }, true},
      {"later bedtime", [](Config& c) { c.schedule.bedtime.minutes = 1380; }, false},
      {"earlier bedtime", [](Config& c) { c.schedule.bedtime.minutes = 1320; }, true},
      {"goal removed", [](Config& c) { c.goals.clear(); }, false},
      {"goal renamed", [](Config& c) { c.goals[0].id = "reading"; }, false},
      {"goal title changed", [](Config& c) { c.goals[0].title = "Other"; }, true},
      {"key goal made a habit", [](Config& c) { c.goals[0].kind = GoalKind::kHabit; }, false},
      {"lower minutes target", [](Config& c) { c.goals[0].target_minutes = 29; }, false},
      {"lower count target", [](Config& c) { c.goals[0].target_count = 1; }, false},
      {"higher targets",
       [](Config& c) {
         // Both targets rise together here; the two cases before this one lower each alone, which
         // must fail even though the other target is unchanged.
         c.goals[0].target_minutes = 60;
         c.goals[0].target_count = 3;
       },
       true},
      {"weekday cleared", [](Config& c) { c.goals[0].weekdays = 30; }, false},
      {"weekday added", [](Config& c) { c.goals[0].weekdays = 127; }, true},
      {"method added", [](Config& c) { c.goals[0].methods.push_back(GoalMethod::kWitness); },
       false},
      {"method removed", [](Config& c) { c.goals[0].methods.pop_back(); }, true},
      {"app added to a goal", [](Config& c) { c.goals[0].apps.push_back("windows:pfn:X"); }, false},
      {"site added to a goal", [](Config& c) { c.goals[0].sites.push_back("x.org"); }, false},
      {"goal with allowed apps and sites added",
       [](Config& c) {
         // Each entry is already reachable in the base by a different route: notes.exe through
         // focus_apps, read.exe through the "read" goal, wiki.org through web_allowlist and
         // read.org again through the goal. The added goal therefore opens nothing new.
         Goal extra = goal("walk", GoalKind::kHabit);
         extra.apps = {"windows:exe:S|notes.exe", "windows:exe:S|read.exe"};
         extra.sites = {"wiki.org", "read.org"};
         c.goals.push_back(extra);
       },
       true},
      {"goal with a new app added",
       [](Config& c) {
         // The sites stay at read.org, which the base goal has, so game.exe alone makes this
         // addition laxer.
         Goal extra = goal("walk");
         extra.apps = {"windows:exe:S|game.exe"};
         c.goals.push_back(extra);
       },
       false},
      {"goal with a new site added",
       [](Config& c) {
         // The mirror of the case above: the app is already allowed and only the site is new.
         Goal extra = goal("walk");
         extra.sites = {"game.org"};
         c.goals.push_back(extra);
       },
       false},
      {"essential app added",
       [](Config& c) { c.essential_apps.push_back("windows:exe:S|game.exe"); }, false},
      {"essential apps reordered and repeated",
       [](Config& c) {
         // Lists are compared as sets, so neither the order nor the doubled Calc entry matters.
         // The next case shows that the entries themselves are matched exactly, including case.
         c.essential_apps = {"windows:pfn:Calc", "windows:exe:S|mail.exe", "windows:pfn:Calc"};
       },
       true},
      {"app name differing in case", [](Config& c) { c.essential_apps = {"windows:pfn:calc"}; },
       false},
      {"focus app added", [](Config& c) { c.focus_apps.push_back("windows:pfn:X"); }, false},
      {"focus app removed", [](Config& c) { c.focus_apps.clear(); }, true},
      {"site allowed", [](Config& c) { c.web_allowlist.push_back("x.org"); }, false},
      {"more weekly bonus", [](Config& c) { c.weekly_bonus_permits = 3; }, false},
      {"local factor dropped", [](Config& c) { c.auth.local.clear(); }, false},
      {"local factor added", [](Config& c) { c.auth.local.push_back(AuthFactor::kPassword); },
       true},
      {"contact required", [](Config& c) { c.auth.contact_required = true; }, true},
  };
  // Each case starts from a fresh base, so edits do not add up.
  for (const auto& test : cases) {
    Config candidate = base_config();
    test.change(candidate);
    EXPECT_EQ(config_is_stricter(candidate, base_config()), test.stricter) << test.name;
  }
  // The base has contact_required off, so dropping the requirement needs a base of its own with it
  // switched on.
  Config required = base_config();
  required.auth.contact_required = true;
  EXPECT_FALSE(config_is_stricter(base_config(), required)) << "contact no longer required";
}

// The cases list bedtime before wake, the reverse of the order in Schedule. Wake itself is outside
// the window, which is why 0 to 1439 misses minute 1439. Equal times give an empty window: any
// candidate covers it, but as a candidate it covers no base that has minutes in it.
TEST(SleepWindowTest, CoverageOverTheMinutesOfTheDay) {
  struct Case {
    uint16_t base_bedtime, base_wake, bedtime, wake;
    bool covers;
  } cases[] = {
      {1350, 390, 1320, 420, true},   // 22:30-06:30 within 22:00-07:00
      {1350, 390, 1380, 390, false},  // 23:00-06:30 leaves 22:30-23:00 out
      {60, 420, 0, 480, true},        // 01:00-07:00 within 00:00-08:00
      {60, 420, 120, 480, false},    {600, 600, 700, 700, true},  // an empty base window
      {1350, 390, 700, 700, false},  {1350, 390, 1350, 390, true},
      {1350, 390, 0, 1439, false},  // 00:00-23:59 misses 23:59
      {2000, 3000, 0, 1440, true},  // beyond a day: no crash, only the day's minutes count
  };
  for (const auto& c : cases) {
    // Schedule takes wake first, so the two values are swapped here on purpose.
    const Schedule base{TimeOfDay{c.base_wake}, TimeOfDay{c.base_bedtime}};
    const Schedule candidate{TimeOfDay{c.wake}, TimeOfDay{c.bedtime}};
    EXPECT_EQ(sleep_window_covers(candidate, base), c.covers)
        << c.base_bedtime << "-" << c.base_wake << " by " << c.bedtime << "-" << c.wake;
  }
}

// The search passes over "walk" and finds the "read" goal without apps, since fewer apps is no
// laxer. In the other direction, giving an app to a goal that had none is a relaxation, so an
// empty list means nothing is allowed rather than no limit.
TEST(GoalIsKeptTest, NeedsOneGoalThatKeepsEverything) {
  const Goal old_goal = goal("read");
  Goal no_apps = old_goal;
  no_apps.apps.clear();
  Goal app_on_bare_goal = no_apps;
  app_on_bare_goal.apps = {"windows:pfn:X"};
  EXPECT_TRUE(goal_is_kept(old_goal, {goal("walk"), no_apps}));
  EXPECT_FALSE(goal_is_kept(old_goal, {goal("walk")}));
  EXPECT_FALSE(goal_is_kept(old_goal, {}));
  EXPECT_FALSE(goal_is_kept(no_apps, {app_on_bare_goal}));
}

// A log to rebuild from, with the configurations named for the checks.
class TimelineTest : public ::testing::Test {
 protected:
  // Records a configuration change. The default effective_from_ms of 0 lies before the test dates
  // and so has no influence, because the later of the two times is used.
  void change(int64_t at_ms, const Config& config, int64_t effective_from_ms = 0,
              bool by_guardian = false) {
    inputs_.push_back(
        {EventKind{EventKind::ConfigChanged{config, effective_from_ms}}, at_ms, by_guardian});
  }

  // Records a complete member list, not an addition: contacts left out are no longer listed, and
  // an empty vector leaves the owner alone. The ids become the device ids that approvals are
  // matched against.
  void members(int64_t at_ms, std::vector<std::string> contacts) {
    EventKind::MembersChanged change;
    change.members.push_back(Member{"owner-device", "age1owner", "PC", Role::kOwner, "", false});
    for (std::string& id : contacts)
      change.members.push_back(
          Member{id, "age1contact", "Phone", Role::kTrustedContact, "", false});
    inputs_.push_back({EventKind{std::move(change)}, at_ms, false});
  }

  // A contact's approval of `config`, carried by an event at `carried_at_ms`.
  void approval(int64_t carried_at_ms, const std::string& contact, int64_t decided_at_ms,
                const Config& config, EffectiveWhen effective = EffectiveWhen::kNow) {
    // Two times are involved. The decision's own at_ms is what the approval window and the
    // contact's seniority are measured with; carried_at_ms only belongs to the input that brings
    // it.
    SignedEvent decision;
    decision.body.author = contact;
    decision.body.seq = 1;
    decision.body.at_ms = decided_at_ms;
    // The approval names a configuration by its hash, so a test must pass the same configuration
    // here and to change() for the two to meet.
    decision.body.kind.value =
        EventKind::Decision{"request-1", true, config_hash(config), effective};
    decision.sig = std::string(128, '0');
    std::string text;
    write_signed_event_json(decision, text);
    raw_approval(carried_at_ms, text);
  }

  // Takes the text as it is, so that tests can also feed in something that is no approval.
  void raw_approval(int64_t at_ms, std::string text) {
    inputs_.push_back({EventKind{EventKind::ContactApproval{std::move(text)}}, at_ms, false});
  }

  // Rebuilds from the first input at every call, so a test may add, cut or clear inputs_ between
  // two checks.
  ConfigTimeline timeline(bool family = false) const {
    return build_config_timeline(inputs_, family, 0);
  }

  // The start of each entry with its `permits_per_day`, which the tests use
  // to tell configurations apart.
  std::vector<std::pair<int64_t, int>> starts(bool family = false) const {
    std::vector<std::pair<int64_t, int>> result;
    for (const TimelineEntry& entry : timeline(family))
      result.emplace_back(entry.start_ms, entry.config.permits_per_day);
    return result;
  }

  // With the same contact_required, two results differ in permits alone: fewer is stricter, more
  // is laxer, equal counts as stricter.
  static Config with_permits(int permits, bool contact_required = false) {
    Config c = base_config();
    c.permits_per_day = static_cast<uint8_t>(permits);
    c.auth.contact_required = contact_required;
    return c;
  }

  using Starts = std::vector<std::pair<int64_t, int>>;
  // Applied in the order of insertion, whatever the times say, so an approval must be added before
  // the change it is meant for.
  std::vector<RuleInput> inputs_;
};

// The first change meets an empty timeline and starts at its own effective time, 01:00, so nothing
// is in force at midnight. Repeating the same configuration counts as stricter and starts a new
// entry at once. Going from 2 to 4 permits waits for Tuesday 06:30, and that entry is in force
// from exactly that millisecond.
TEST_F(TimelineTest, PersonalProfileStricterAtOnceLaxerFromNextWake) {
  change(kMonday, with_permits(3), kMonday + kHourMs);
  change(kMonday + 2 * kHourMs, with_permits(3));
  change(kMonday1500, with_permits(2));
  change(kMonday1500 + 1, with_permits(4));
  EXPECT_EQ(starts(), (Starts{{kMonday + kHourMs, 3},
                              {kMonday + 2 * kHourMs, 3},
                              {kMonday1500, 2},
                              {kTuesdayWake, 4}}));
  const ConfigTimeline built = timeline();
  EXPECT_EQ(config_in_force(built, kMonday), nullptr);
  EXPECT_EQ(config_in_force(built, kTuesdayWake - 1)->permits_per_day, 2);
  EXPECT_EQ(config_in_force(built, kTuesdayWake)->permits_per_day, 4);
}

// The later of the next wake and the requested start wins: Tuesday 06:30 against Wednesday 06:30
// gives Wednesday.
TEST_F(TimelineTest, LaxerChangeWaitsForItsOwnLaterStart) {
  change(kMonday, with_permits(3));
  change(kMonday1500, with_permits(4), kTuesdayWake + kDayMs);
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}, {kTuesdayWake + kDayMs, 4}}));
}

// At 16:00 the entry in force still has 3 permits, so 1 is stricter and starts at once. Inserting
// it discards the entry with 5 permits waiting for Tuesday, which would otherwise undo the
// tightening.
TEST_F(TimelineTest, StricterChangeRemovesTheScheduledLaxerOne) {
  change(kMonday, with_permits(3));
  change(kMonday1500, with_permits(5));
  change(kMonday1500 + kHourMs, with_permits(1));
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}, {kMonday1500 + kHourMs, 1}}));
}

TEST_F(TimelineTest, UnderContactLaxerChangeWithoutApprovalIsIgnored) {
  change(kMonday, with_permits(3, true));
  change(kMonday1500, with_permits(4, true));
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}}));
}

// Seven days is the minimum wait. A requested start two weeks ahead, in the second half, is later
// than that and is kept.
TEST_F(TimelineTest, SwitchingContactOffAloneWaitsSevenDays) {
  change(kMonday, with_permits(3, true));
  change(kMonday1500, with_permits(3, false));
  change(kMonday1500 + 1, with_permits(4, false));  // relaxes more than that: ignored
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}, {kMonday1500 + kWeekMs, 3}}));

  inputs_.clear();
  change(kMonday, with_permits(3, true));
  change(kMonday1500, with_permits(3, false), kMonday1500 + 2 * kWeekMs);
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}, {kMonday1500 + 2 * kWeekMs, 3}}));
}

// Both ends of the window are inclusive, and one millisecond beyond either end fails. A decision
// may be dated up to an hour after the change, but its input must still come first: the last case
// has a valid date and fails because the change was already dropped when the approval arrived.
TEST_F(TimelineTest, ApprovalWindowAroundTheChange) {
  struct Case {
    const char* name;
    int64_t decided_offset;  // from the change's at_ms
    bool carried_before;
    bool applies;
  } cases[] = {
      {"a week before", -kWeekMs, true, true},
      {"a week and 1 ms before", -kWeekMs - 1, true, false},
      {"an hour after, carried before", kApprovalLateMs, true, true},
      {"an hour and 1 ms after", kApprovalLateMs + 1, true, false},
      {"an hour after, carried after the change", kApprovalLateMs, false, false},
  };
  for (const auto& c : cases) {
    inputs_.clear();
    // Two weeks of room keep the earliest decision, a week and 1 ms before the change, later than
    // the contact's joining and the first rules.
    const int64_t change_at = kMonday1500 + 2 * kWeekMs;
    members(kMonday - kDayMs, {"contact"});  // joined before any rule: counts at once
    change(kMonday, with_permits(3, true));
    const Config laxer = with_permits(4, true);
    if (c.carried_before)
      approval(change_at - 1, "contact", change_at + c.decided_offset, laxer);
    change(change_at, laxer);
    if (!c.carried_before)
      approval(change_at + 1, "contact", change_at + c.decided_offset, laxer);
    const Starts expected = c.applies ? Starts{{kMonday, 3}, {change_at, 4}} : Starts{{kMonday, 3}};
    EXPECT_EQ(starts(), expected) << c.name;
  }
}

// Time served runs from joining to the decision, and exactly one week is enough. A contact who
// joined while no approval was required needs none of it, as the case with 0 ms served shows.
TEST_F(TimelineTest, ContactSeniority) {
  struct Case {
    const char* name;
    bool joined_under_requirement;
    int64_t served_ms;  // from joining to the approval
    bool applies;
  } cases[] = {
      {"joined under the requirement, served a week", true, kWeekMs, true},
      {"joined under the requirement, 1 ms short", true, kWeekMs - 1, false},
      {"joined while free", false, 0, true},
  };
  for (const auto& c : cases) {
    inputs_.clear();
    const int64_t joined = kMonday + kHourMs;
    change(kMonday, with_permits(3, c.joined_under_requirement));
    members(joined, {"contact"});
    // Switches the requirement on in the "joined while free" case; in the other two it repeats
    // what is in force. Either way the laxer change below needs an approval.
    change(joined + 1, with_permits(3, true));
    const Config laxer = with_permits(4, true);
    approval(joined + c.served_ms, "contact", joined + c.served_ms, laxer);
    change(joined + c.served_ms + 1, laxer);
    // Only the last entry is looked at, because in the free case this entry and the laxer one
    // begin at the same millisecond and the later insertion wins.
    EXPECT_EQ(timeline().back().config.permits_per_day, c.applies ? 4 : 3) << c.name;
  }
}

// Leaving the list wipes the contact's free standing. On return the requirement is on, so a week
// must be served first, and the approval at 15:00 the same day comes too early.
TEST_F(TimelineTest, ApprovalOfARemovedContactDoesNotCount) {
  members(kMonday - kDayMs, {"contact"});
  change(kMonday, with_permits(3, true));
  members(kMonday + 1, {});
  members(kMonday + 2, {"contact"});  // back again: under the requirement now
  const Config laxer = with_permits(4, true);
  approval(kMonday1500, "contact", kMonday1500, laxer);
  change(kMonday1500 + 1, laxer);
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}}));
}

// The approved change is scheduled for Tuesday's wake, then cancelled by the repeated 3-permit
// configuration. Its approval was used up all the same, so the second attempt at 4 permits is
// ignored.
TEST_F(TimelineTest, OneApprovalLetsOneChangeThrough) {
  members(kMonday - kDayMs, {"contact"});
  change(kMonday, with_permits(3, true));
  const Config laxer = with_permits(4, true);
  approval(kMonday1500, "contact", kMonday1500, laxer, EffectiveWhen::kNextWake);
  change(kMonday1500 + 1, laxer);
  change(kMonday1500 + 2, with_permits(3, true));
  change(kMonday1500 + 3, laxer);
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}, {kMonday1500 + 2, 3}}));

  // Keeps the members, the first rules, the approval and the approved change, which shows that
  // this change did take hold before it was cancelled.
  inputs_.resize(4);
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}, {kTuesdayWake, 4}}));
}

// Neither text is an approving decision, so nothing is pending when the laxer change arrives, and
// the rebuild goes on to the end.
TEST_F(TimelineTest, MalformedApprovalsAreSkipped) {
  members(kMonday - kDayMs, {"contact"});
  change(kMonday, with_permits(3, true));
  const Config laxer = with_permits(4, true);
  raw_approval(kMonday1500, "not json");
  raw_approval(kMonday1500, R"({"body":{"author":"contact","seq":1,"prev":null,"at_ms":1,)"
                            R"("kind":{"type":"heartbeat"}},"sig":""})");
  change(kMonday1500 + 1, laxer);
  EXPECT_EQ(starts(), (Starts{{kMonday, 3}}));
}

// The minor's stricter change starts at 02:00 although it asks for Tuesday, since a requested
// start is not used for a minor. The guardian's laxer change needs no comparison and starts at its
// requested 16:00.
TEST_F(TimelineTest, FamilyProfile) {
  change(kMonday, with_permits(3), 0, true);
  change(kMonday + kHourMs, with_permits(4));                         // minor, laxer
  change(kMonday + 2 * kHourMs, with_permits(2), kTuesdayWake);       // minor, stricter
  change(kMonday1500, with_permits(5), kMonday1500 + kHourMs, true);  // guardian, laxer
  EXPECT_EQ(starts(true),
            (Starts{{kMonday, 3}, {kMonday + 2 * kHourMs, 2}, {kMonday1500 + kHourMs, 5}}));
}

// Were the minor's change accepted, inserting it would remove the guardian's entry for Tuesday,
// and 3 permits would replace the 2 already scheduled. Hence it must also be no laxer than the
// entries still to come.
TEST_F(TimelineTest, FamilyMinorChangeMustBeStricterThanEveryLaterEntry) {
  Config later_stricter = with_permits(2);
  change(kMonday, with_permits(3), 0, true);
  change(kMonday + kHourMs, later_stricter, kTuesdayWake, true);
  Config minor = with_permits(3);
  minor.permit_minutes = 5;  // stricter than the entry in force, laxer than the next
  change(kMonday + 2 * kHourMs, minor);
  EXPECT_EQ(starts(true), (Starts{{kMonday, 3}, {kTuesdayWake, 2}}));
}

// A wake of 65,535 minutes lies far past the 1,440 of a day, and the first and last changes sit at
// the ends of the int64_t range. The 15:00 change is laxer than the odd configuration then in
// force, so its start is worked out from that wake time.
TEST_F(TimelineTest, WakeBeyondADayDoesNotCrash) {
  Config odd = base_config();
  odd.schedule.wake.minutes = 65'535;
  change(INT64_MIN + 1, with_permits(9), INT64_MIN);
  change(kMonday, odd);
  change(kMonday1500, with_permits(4));
  change(INT64_MAX, with_permits(4));
  EXPECT_FALSE(timeline().empty());
}

}  // namespace
}  // namespace tarnwick_core
