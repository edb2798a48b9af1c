/*
 * Drives the commands of a day (passes, focus, emergencies, goals, plans and configuration
 * changes) through JSON requests at chosen times. Each test passes its own clock value, so no test
 * waits and a refused request can be followed by one at an earlier time. The replies are checked
 * first; where they say too little, the events in the log or a later status show what was
 * recorded. Creating a profile writes three events, the base for the skip counts used below. The
 * last, parameterized test repeats several commands while the store refuses to write.
 */
#include "core/api/day_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/api/profile.h"
#include "core/log/authorization.h"
#include "core/state/append.h"
#include "core/tests/api_support.h"

namespace tarnwick_core {
namespace {

using testing::ApiTest;
using testing::denied_reply;
using testing::kConfigJson;
using testing::kHour;
using testing::kMinute;
using testing::kMonday;
using testing::kOk;

// kConfigJson with one piece of text replaced.
std::string config_with(std::string_view from, std::string_view to) {
  std::string config(kConfigJson);
  // Only the first occurrence is replaced. If the text is missing, the expectation records it and
  // replace then throws std::out_of_range, so a changed kConfigJson cannot pass unnoticed.
  const size_t at = config.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return config.replace(at, from.size(), to);
}

// The id and title are pasted in unescaped, so a test can put JSON escapes into them. The weekdays
// value 1 differs from the 127 a stored plan must show, which lets a test see that planning
// replaces it.
std::string goal_json(std::string_view id, std::string_view title = "Walk",
                      std::string_view kind = "key", int target_count = 1,
                      std::string_view methods = R"(["honor_declaration"])") {
  return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) + R"(","kind":")" +
         std::string(kind) + R"(","target_minutes":0,"target_count":)" +
         std::to_string(target_count) + R"(,"methods":)" + std::string(methods) +
         R"(,"weekdays":1})";
}

// An empty list gives "goals":[], a plan that adds nothing to the configured goals.
std::string plan(const std::vector<std::string>& goals) {
  std::string text = R"({"cmd":"plan_day","goals":[)";
  for (size_t i = 0; i < goals.size(); ++i)
    text += (i == 0 ? "" : ",") + goals[i];
  return text + "]}";
}

// The reply to an accepted configuration change, with the time from which the change counts.
std::string effective(int64_t from_ms) {
  return R"({"type":"effective","from_ms":)" + std::to_string(from_ms) + "}";
}

constexpr int64_t kNineAm = kMonday + 9 * kHour;
constexpr int64_t kTenAm = kMonday + 10 * kHour;
// 31 hours after Monday's midnight is 07:00 on Tuesday, when the next day starts.
constexpr int64_t kTuesdayWake = kMonday + 31 * kHour;
// Seven days of 86,400,000 ms.
constexpr int64_t kWeek = 604'800'000;
constexpr std::string_view kStartPass = R"({"cmd":"start_pass"})";
constexpr std::string_view kFocusRead = R"({"cmd":"start_focus","goal_id":"read"})";
constexpr std::string_view kEndFocus = R"({"cmd":"end_focus"})";
constexpr std::string_view kEmergency = R"({"cmd":"emergency"})";

class DayCommandsTest : public ApiTest {
 protected:
  // The kinds of this device's events after the first `skip`, in order.
  std::vector<EventKind> events_after(size_t skip) {
    // The lock is held only inside this helper, so tests can send requests before and after it.
    auto state = core_->lock();
    std::vector<EventKind> kinds;
    for (const auto& input : events_in_order(state->log))
      kinds.push_back(input.kind);
    // `skip` must not exceed the number of events, since the end of the erased range would then
    // lie past the end of the vector.
    kinds.erase(kinds.begin(), kinds.begin() + static_cast<std::ptrdiff_t>(skip));
    return kinds;
  }

  void append(int64_t at_ms, EventKind kind) {
    auto state = core_->lock();
    // A failed ASSERT leaves only this helper; the test that called it goes on and is reported as
    // failed.
    ASSERT_TRUE(append_own_event(*state, at_ms, std::move(kind)));
  }

  // This device's owner-held PIN, as another module would have stored it.
  void set_pin(int64_t at_ms) {
    // The event goes straight into the log. The tests never enter this PIN: they set the time of
    // the local authorization in the state themselves.
    append(at_ms, {EventKind::SecretSet{AuthFactor::kPin, SecretHolder::kOwner, "$argon2id$x"}});
  }

  void add_trusted_contact(int64_t at_ms) {
    // The list is copied and the lock released at the end of this statement, because append takes
    // the lock again.
    std::vector<Member> members = core_->lock()->log.members;
    members.push_back(testing::TestDevice(2).member(Role::kTrustedContact));
    append(at_ms, testing::members_changed(members));
  }

  std::string status_state(int64_t now_ms) {
    const std::string reply = call(R"({"cmd":"status"})", now_ms);
    const size_t at = reply.find(R"("state":{"state":")");
    // The searched text is 18 characters long, so the name of the state starts 18 after the match
    // and runs to the next quote. Without a match the whole reply is returned, which makes the
    // failed comparison readable.
    return at == std::string::npos ? reply
                                   : reply.substr(at + 18, reply.find('"', at + 18) - at - 18);
  }
};

// A pass lasts 5 minutes and the cooldown 60, so a pass begun at 09:00 ends at 09:05 and the next
// may start at 10:05.
TEST_F(DayCommandsTest, PassCooldownRunsFromTheEndOfThePreviousPass) {
  create_profile();
  EXPECT_EQ(call(kStartPass, kNineAm), kOk);
  EXPECT_EQ(status_state(kNineAm + 4 * kMinute), "pass");
  EXPECT_EQ(call(kStartPass, kTenAm), denied_reply("cooldown", 5));
  // 59,999 ms remain, which is rounded up to 1 minute; rounding down would report 0 while still
  // refusing.
  EXPECT_EQ(call(kStartPass, kTenAm + 4 * kMinute + 1), denied_reply("cooldown", 1));
  EXPECT_EQ(call(kStartPass, kTenAm + 5 * kMinute), kOk);
  // The second pass ended at 10:10 and its cooldown is still running, yet the used-up permits are
  // what is reported.
  EXPECT_EQ(call(kStartPass, kTenAm + 11 * kMinute), denied_reply("no_permits_left"));
}

TEST_F(DayCommandsTest, LongestCooldownIsReportedInFull) {
  create_profile(kMonday + 8 * kHour, config_with(R"("permit_cooldown_minutes":60)",
                                                  R"("permit_cooldown_minutes":65535)"));
  EXPECT_EQ(call(kStartPass, kNineAm), kOk);
  // The pass has just ended, so the full cooldown remains: 65,535 minutes are 3,932,100,000 ms,
  // more than a signed 32-bit number holds.
  EXPECT_EQ(call(kStartPass, kNineAm + 5 * kMinute), denied_reply("cooldown", 65535));
}

TEST_F(DayCommandsTest, PassRefusedOutsideLockedAndFocus) {
  create_profile();
  // Sleep: 23:30.
  EXPECT_EQ(call(kStartPass, kMonday + 23 * kHour + 30 * kMinute), denied_reply("wrong_state"));
  // Pass.
  EXPECT_EQ(call(kStartPass, kNineAm), kOk);
  // The state is judged before the cooldown: a pass is running here, and the answer names no
  // waiting time.
  EXPECT_EQ(call(kStartPass, kNineAm + kMinute), denied_reply("wrong_state"));
  // Emergency.
  EXPECT_EQ(call(kEmergency, kTenAm), kOk);
  // The cooldown of the 09:00 pass runs until 10:05, but the emergency decides the answer.
  EXPECT_EQ(call(kStartPass, kTenAm + kMinute), denied_reply("wrong_state"));
  EXPECT_EQ(call(kEmergency, kTenAm + kMinute), denied_reply("wrong_state"));
  // Free: the day is planned and its key goal done.
  EXPECT_EQ(call(plan({}), kTenAm + kHour), kOk);
  // Finishing the key goal frees the day only together with a plan, which is why the empty plan is
  // sent first.
  EXPECT_EQ(call(R"({"cmd":"complete_goal","goal_id":"read","method":"honor_declaration",)"
                 R"("score":90,"minutes":0})",
                 kTenAm + kHour),
            kOk);
  EXPECT_EQ(status_state(kTenAm + kHour), "free");
  EXPECT_EQ(call(kStartPass, kTenAm + 2 * kHour), denied_reply("wrong_state"));
}

TEST_F(DayCommandsTest, PassDuringFocusReturnsToFocus) {
  create_profile();
  EXPECT_EQ(call(kFocusRead, kNineAm), kOk);
  EXPECT_EQ(call(kStartPass, kNineAm + kMinute), kOk);
  EXPECT_EQ(status_state(kNineAm + 2 * kMinute), "pass");
  // The pass began at 09:01, so 09:06 is its end; at that very moment it is over and the focus
  // session shows again without a new command.
  EXPECT_EQ(status_state(kNineAm + 6 * kMinute), "focus");
}

// The sleep window refuses a pass at the same time of day, in PassRefusedOutsideLockedAndFocus.
TEST_F(DayCommandsTest, EmergencyIsAllowedInTheSleepWindow) {
  create_profile();
  EXPECT_EQ(call(kEmergency, kMonday + 23 * kHour + 30 * kMinute), kOk);
  EXPECT_EQ(status_state(kMonday + 23 * kHour + 31 * kMinute), "emergency");
}

TEST_F(DayCommandsTest, StartFocusRefusals) {
  // The habit is put in front of the configured goal, which stays in the list. It allows only
  // honor_declaration, so it exists but cannot be worked on in a focus session.
  create_profile(
      kMonday + 8 * kHour,
      config_with(R"("goals":[)", R"("goals":[)" + goal_json("walk", "Walk", "habit") + ","));
  EXPECT_EQ(call(R"({"cmd":"start_focus","goal_id":"swim"})", kNineAm),
            denied_reply("unknown_goal"));
  EXPECT_EQ(call(R"({"cmd":"start_focus","goal_id":"walk"})", kNineAm),
            denied_reply("method_not_allowed"));
  // A refused start leaves no session behind, so the same goal can be started at 09:00 on the next
  // line.
  EXPECT_EQ(call(kFocusRead, kMonday + 23 * kHour + 30 * kMinute), denied_reply("wrong_state"));
  EXPECT_EQ(call(kFocusRead, kNineAm), kOk);
  // The session already running refuses a second one, even for the same goal.
  EXPECT_EQ(call(kFocusRead, kNineAm + kMinute), denied_reply("wrong_state"));
}

TEST_F(DayCommandsTest, EndFocusAtTheTargetAlsoCompletesTheGoal) {
  create_profile();
  EXPECT_EQ(call(kEndFocus, kNineAm), denied_reply("wrong_state"));
  // Without this plan the completed key goal would not make the day free at the end.
  EXPECT_EQ(call(plan({}), kNineAm), kOk);
  EXPECT_EQ(call(kFocusRead, kNineAm), kOk);
  EXPECT_EQ(call(kEndFocus, kNineAm + 25 * kMinute), kOk);

  // Skips the three events of the new profile, the plan and the start of the session. The refused
  // end_focus at the top wrote nothing, or the count would be off.
  const auto events = events_after(5);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], EventKind{EventKind::FocusEnded{"read"}});
  // Ending the session records the completion itself, with score 100 and the 25 minutes that
  // passed; the test sends no complete_goal.
  const EventKind completed{EventKind::GoalCompleted{"read", GoalMethod::kFocusSession, 100, 25}};
  EXPECT_EQ(events[1], completed);
  EXPECT_EQ(status_state(kNineAm + 26 * kMinute), "free");
}

TEST_F(DayCommandsTest, EndFocusShortOfTheTargetOnlyEnds) {
  create_profile();
  EXPECT_EQ(call(kFocusRead, kNineAm), kOk);
  EXPECT_EQ(call(kEndFocus, kNineAm + 24 * kMinute), kOk);
  // Four events come before: three from the profile and the start of the session. One minute short
  // of the 25, no completion follows.
  EXPECT_EQ(events_after(4), std::vector<EventKind>{{EventKind::FocusEnded{"read"}}});
}

// A target of 0 minutes means that no session length completes the goal; read as an ordinary
// target, it would be met by every session.
TEST_F(DayCommandsTest, EndFocusWithoutTargetMinutesOnlyEnds) {
  create_profile(kMonday + 8 * kHour,
                 config_with(R"("target_minutes":25)", R"("target_minutes":0)"));
  EXPECT_EQ(call(kFocusRead, kNineAm), kOk);
  EXPECT_EQ(call(kEndFocus, kNineAm + 30 * kMinute), kOk);
  EXPECT_EQ(events_after(4), std::vector<EventKind>{{EventKind::FocusEnded{"read"}}});
}

TEST_F(DayCommandsTest, CompleteGoalChecks) {
  create_profile();
  // The minutes are fixed at 7 so that the recorded event can be seen to carry them over.
  const auto complete = [](std::string_view goal, std::string_view method, int score) {
    return R"({"cmd":"complete_goal","goal_id":")" + std::string(goal) + R"(","method":")" +
           std::string(method) + R"(","score":)" + std::to_string(score) + R"(,"minutes":7})";
  };
  EXPECT_EQ(call(complete("swim", "honor_declaration", 1), kNineAm), denied_reply("unknown_goal"));
  // This method is not in the goal's list, so it is refused although the goal is known.
  EXPECT_EQ(call(complete("read", "pose_reps", 1), kNineAm), denied_reply("method_not_allowed"));
  // focus_session is one of the goal's methods, but it cannot be declared by this command;
  // EndFocusAtTheTargetAlsoCompletesTheGoal shows end_focus recording it.
  EXPECT_EQ(call(complete("read", "focus_session", 1), kNineAm),
            denied_reply("method_not_allowed"));
  EXPECT_EQ(call(complete("read", "honor_declaration", 1), kMonday + 23 * kHour + kMinute),
            denied_reply("wrong_state"));
  // A score of 250 is accepted and recorded as 100, whereas 256 already fails as an unreadable
  // request in the API tests.
  EXPECT_EQ(call(complete("read", "honor_declaration", 250), kNineAm), kOk);
  const EventKind completed{
      EventKind::GoalCompleted{"read", GoalMethod::kHonorDeclaration, 100, 7}};
  // Exactly one event follows the profile's three, so none of the refusals above left a trace.
  EXPECT_EQ(events_after(3), std::vector<EventKind>{completed});
  // The goal's target count is 1, so a single completion exhausts it.
  EXPECT_EQ(call(complete("read", "honor_declaration", 1), kNineAm + 1),
            denied_reply("already_completed"));
}

TEST_F(DayCommandsTest, PlanDayValidation) {
  create_profile();
  std::vector<std::string> many;
  // 21 goals with distinct, well-formed ids, so only their number can be the fault.
  for (int i = 0; i < 21; ++i)
    many.push_back(goal_json("g" + std::to_string(i)));
  // Each request breaks one rule: the number of goals, unique ids, ids of 1 to 32 characters
  // without capitals or underscores, a title that is not blank and has at most 80 characters, a
  // target count of at least 1, and at least one method. The blank title uses JSON escapes inside
  // a raw string, so the tab and the ideographic space appear only when the request is read.
  const std::vector<std::string> invalid{
      plan(many),
      plan({goal_json("a"), goal_json("a")}),
      plan({goal_json(std::string(33, 'a'))}),
      plan({goal_json("")}),
      plan({goal_json("Walk")}),
      plan({goal_json("walk_1")}),
      plan({goal_json("walk", R"(  \t \u3000)")}),
      plan({goal_json("walk", std::string(81, 'x'))}),
      plan({goal_json("walk", "Walk", "key", 0)}),
      plan({goal_json("walk", "Walk", "key", 1, "[]")}),
  };
  for (const std::string& request : invalid)
    EXPECT_EQ(call(request, kNineAm), denied_reply("invalid_plan")) << request;

  // The longest allowed id and title, an id with a digit and a hyphen, and a title wrapped in
  // plain and ideographic spaces.
  EXPECT_EQ(call(plan({goal_json(std::string(32, 'a'), "  Walk \xE3\x80\x80"),
                       goal_json("run-2", std::string(80, 'x'))}),
                 kNineAm),
            kOk);
  const auto events = events_after(3);
  // The single event is the accepted plan; the invalid ones wrote nothing.
  ASSERT_EQ(events.size(), 1u);
  const auto& planned = std::get<EventKind::DayPlanned>(events[0].value);
  // The title is stored without the surrounding spaces, and the three bytes of the ideographic
  // space are removed as one character.
  EXPECT_EQ(planned.goals[0].title, "Walk");
  // The requests said 1, but a planned goal is stored with all seven weekday bits set.
  EXPECT_EQ(planned.goals[0].weekdays, 127);
  EXPECT_EQ(planned.goals[1].weekdays, 127);

  // Dropping a goal of today's plan is laxer; adding one is not.
  EXPECT_EQ(call(plan({goal_json("run-2", std::string(80, 'x'))}), kTenAm),
            denied_reply("plan_laxer"));
  // Both earlier goals are kept and one is added. The title of "run-2" is different from before,
  // so a new title does not count as laxer.
  EXPECT_EQ(
      call(plan({goal_json(std::string(32, 'a')), goal_json("run-2"), goal_json("swim")}), kTenAm),
      kOk);
}

TEST_F(DayCommandsTest, PlanDayNeedsAKeyGoalAndAWorkingDay) {
  // Turns the only configured goal into a habit, so a key goal can come only from the plan.
  create_profile(kMonday + 8 * kHour, config_with(R"("kind":"key")", R"("kind":"habit")"));
  // An empty plan is refused here but accepted in tests that keep the configured key goal: the
  // configured goals count along with the planned ones.
  EXPECT_EQ(call(plan({}), kNineAm), denied_reply("no_key_goal"));
  EXPECT_EQ(call(plan({goal_json("walk", "Walk", "habit")}), kNineAm), denied_reply("no_key_goal"));
  // A minute past 23:00 the sleep window has begun; the same plan is accepted at 09:00 on the next
  // line.
  EXPECT_EQ(call(plan({goal_json("walk")}), kMonday + 23 * kHour + kMinute),
            denied_reply("wrong_state"));
  EXPECT_EQ(call(plan({goal_json("walk")}), kNineAm), kOk);
}

TEST_F(DayCommandsTest, PlanDayRefusedOnAFreeDay) {
  // With the value 1 the Monday of these tests is a free day, so there is nothing to plan even
  // though the goal is valid.
  create_profile(kMonday + 8 * kHour, config_with(R"("free_days":0)", R"("free_days":1)"));
  EXPECT_EQ(call(plan({goal_json("walk")}), kNineAm), denied_reply("wrong_state"));
}

TEST_F(DayCommandsTest, StricterConfigAppliesAtOnceLaxerAtTheNextWake) {
  create_profile();
  // A longer cooldown is stricter, so the reply gives the time of the request itself.
  EXPECT_EQ(
      call(R"({"cmd":"set_config","config":)" +
               config_with(R"("permit_cooldown_minutes":60)", R"("permit_cooldown_minutes":90)") +
               "}",
           kTenAm),
      effective(kTenAm));
  // Compared with the 90 minutes now in force, 30 is laxer. It waits until Tuesday at 07:00, so
  // the current day cannot be eased.
  EXPECT_EQ(
      call(R"({"cmd":"set_config","config":)" +
               config_with(R"("permit_cooldown_minutes":60)", R"("permit_cooldown_minutes":30)") +
               "}",
           kTenAm + 1),
      effective(kTuesdayWake));
}

TEST_F(DayCommandsTest, LaxerConfigNeedsALocalAuthorizationOnceAPinIsSet) {
  // The configuration asks for a PIN, and the next step stores one; the laxer request below leaves
  // the "auth" part out altogether.
  create_profile(
      kMonday + 8 * kHour,
      config_with(R"("web_allowlist":[])",
                  R"("web_allowlist":[],"auth":{"local":["pin"],"contact_required":false})"));
  set_pin(kNineAm);
  const std::string laxer =
      R"({"cmd":"set_config","config":)" +
      config_with(R"("permit_cooldown_minutes":60)", R"("permit_cooldown_minutes":30)") + "}";
  EXPECT_EQ(call(laxer, kTenAm), denied_reply("auth_required"));
  // An authorization lasts 300,000 ms, five minutes, with the end excluded: at exactly that age it
  // is refused, and one millisecond younger it is accepted.
  core_->lock()->local_auth_at = kTenAm - 300'000;
  EXPECT_EQ(call(laxer, kTenAm), denied_reply("auth_required"));
  core_->lock()->local_auth_at = kTenAm - 299'999;
  EXPECT_EQ(call(laxer, kTenAm), effective(kTuesdayWake));
}

TEST_F(DayCommandsTest, ContactRequirement) {
  const std::string contact_on = config_with(
      R"("web_allowlist":[])", R"("web_allowlist":[],"auth":{"local":[],"contact_required":true})");
  create_profile();
  // The requirement cannot be switched on while no member could fulfil it.
  EXPECT_EQ(call(R"({"cmd":"set_config","config":)" + contact_on + "}", kNineAm),
            denied_reply("no_contact"));
  // Adds a second member with the trusted-contact role, after which the same request passes and,
  // being stricter, applies at once.
  add_trusted_contact(kNineAm);
  EXPECT_EQ(call(R"({"cmd":"set_config","config":)" + contact_on + "}", kNineAm),
            effective(kNineAm));

  // Switching the requirement off waits a week; anything laxer beside it,
  // or any laxer change that keeps it, needs the contact.
  EXPECT_EQ(call(R"({"cmd":"set_config","config":)" + std::string(kConfigJson) + "}", kTenAm),
            effective(kTenAm + kWeek));
  // The switch-off accepted above takes effect only in a week, so the requirement is still in
  // force. This request switches it off and also raises the permits from 2 to 3.
  EXPECT_EQ(call(R"({"cmd":"set_config","config":)" +
                     config_with(R"("permits_per_day":2)", R"("permits_per_day":3)") + "}",
                 kTenAm),
            denied_reply("needs_contact"));
  std::string laxer_kept_on = contact_on;
  // 19 is the length of the replaced text, quotes included; the requirement itself stays in the
  // configuration.
  laxer_kept_on.replace(laxer_kept_on.find(R"("permits_per_day":2)"), 19, R"("permits_per_day":3)");
  EXPECT_EQ(call(R"({"cmd":"set_config","config":)" + laxer_kept_on + "}", kTenAm),
            denied_reply("needs_contact"));
}

TEST_F(DayCommandsTest, MinorOnlyMakesTheRulesStricter) {
  // A family profile made by a guardian's device, with this device a minor.
  testing::TestDevice guardian(3);
  {
    // The inner block ends the hold on the state before the requests are sent.
    auto state = core_->lock();
    Member self = own_member(*state, "PC", Role::kMinor);
    // The log must know the genesis author before that device's first event is applied, the same
    // order create_profile keeps.
    state->log.genesis_author = guardian.id();
    const int64_t at = kMonday + 8 * kHour;
    // The member list comes first, so the guardian is a member when its configuration is applied.
    // The loop copies each event because the elements of an initializer list are constant and
    // cannot be moved from.
    for (EventKind kind :
         {testing::members_changed({guardian.member(Role::kGuardian), self}),
          EventKind{EventKind::ConfigChanged{*json::read_text<Config>(kConfigJson), at}}}) {
      // The events are signed by the guardian's device and applied to the log directly; the store
      // is not involved.
      ASSERT_TRUE(apply_event(state->log, guardian.sign_next(at, std::move(kind))));
    }
  }
  EXPECT_EQ(
      call(R"({"cmd":"set_config","config":)" +
               config_with(R"("permit_cooldown_minutes":60)", R"("permit_cooldown_minutes":30)") +
               "}",
           kTenAm),
      denied_reply("guardian_only"));
  // One minute more than the 60 in force is already stricter, and it needs no guardian.
  EXPECT_EQ(
      call(R"({"cmd":"set_config","config":)" +
               config_with(R"("permit_cooldown_minutes":60)", R"("permit_cooldown_minutes":61)") +
               "}",
           kTenAm),
      effective(kTenAm));
}

TEST_F(DayCommandsTest, AFirstDayKeepsEveryPassAndTheNextPaysForItsHabits) {
  // A daily habit, never done, under the habit penalty: the day before the
  // profile existed costs nothing; the profile's first day does.
  create_profile(kMonday + 8 * kHour,
                 config_with(R"("habit_penalty":false,"goals":[)",
                             R"("habit_penalty":true,"goals":[{"id":"walk","title":"Walk",)"
                             R"("kind":"habit","target_minutes":0,"target_count":1,)"
                             R"("methods":["honor_declaration"],"weekdays":127},)"));
  // The searched text is 15 characters long, and the number after it runs to the next comma.
  const auto permits_left = [&](int64_t now_ms) {
    const std::string reply = call(R"({"cmd":"status"})", now_ms);
    const size_t at = reply.find(R"("permits_left":)");
    return at == std::string::npos ? reply : reply.substr(at + 15, reply.find(',', at) - at - 15);
  };
  EXPECT_EQ(permits_left(kNineAm), "2");
  EXPECT_EQ(call(kStartPass, kNineAm), kOk);
  // 65 minutes after the first pass: its 5 minutes and the cooldown of 60 are just over.
  EXPECT_EQ(call(kStartPass, kNineAm + 65 * kMinute), kOk);
  EXPECT_EQ(permits_left(kNineAm + 65 * kMinute), "0");
  // Tuesday at 08:00: the two permits are fresh, and Monday's missed habit takes one away, so 2
  // becomes 1. Monday's used passes do not carry over.
  EXPECT_EQ(permits_left(kTuesdayWake + kHour), "1");
}

TEST_F(DayCommandsTest, StatusAndGoalsOfAConfiguredDay) {
  create_profile();
  // The times are fixed numbers: sleep comes 57,600,000 ms (16 hours) after the start of the day
  // and the next wake 86,400,000 ms (24 hours) after it. They must be worked out again when
  // kMonday or the configured hours change.
  EXPECT_EQ(
      call(R"({"cmd":"status"})", kNineAm),
      R"({"type":"status","agent":{"core":{"state":{"state":"locked"},"permits_left":2,)"
      R"("day_start_ms":1797231600000,"next_wake_ms":1797318000000,"sleep_at_ms":1797289200000,)"
      R"("free_day":false,"needs_plan":true,"goals":[{"goal_id":"read","title":"Read",)"
      R"("kind":"key","done_count":0,"target_count":1,"focus_minutes":0,"target_minutes":25,)"
      R"("completed":false}]},"blocked_app":null,"blocked_at_ms":null,"grace_until_ms":null,)"
      R"("synced_at_ms":null}})");
  // The goals appear here as configured, with methods and weekdays, while the status shows the
  // progress made on them.
  EXPECT_EQ(call(R"({"cmd":"today_goals"})", kNineAm),
            R"({"type":"goals","goals":[{"id":"read","title":"Read","kind":"key",)"
            R"("target_minutes":25,"target_count":1,"methods":["focus_session",)"
            R"("honor_declaration"],"weekdays":127}]})");
}

// A command whose event the store refuses (a full disk) answers
// error.storage and changes nothing: the day, the heads and the number the
// next event takes are as before.
class RefusedStoreTest : public DayCommandsTest,
                         public ::testing::WithParamInterface<std::string_view> {
 protected:
  // The sequence number of this device's newest event. The lookup throws when the device has
  // written none, so a profile must exist.
  uint64_t own_head() {
    auto state = core_->lock();
    return state->log.heads.at(state->keys.device_id()).seq;
  }
};

TEST_P(RefusedStoreTest, TheCommandTakesNoEffect) {
  create_profile();
  // Taken at the same time as the later status requests, so an unchanged day gives an identical
  // reply.
  const std::string status = call(R"({"cmd":"status"})", kNineAm);
  const std::map<std::string, uint64_t> heads = have_map(core_->lock()->log);
  {
    // Writes are refused only while this object lives; the block's end lets the same command be
    // tried again.
    testing::RefusedInserts refused(core_->lock()->store);
    const std::string reply = call(GetParam(), kNineAm);
    EXPECT_EQ(reply,
              R"({"type":"error","code":"error.storage","message":"storage: database or disk )"
              R"(is full","cooldown_minutes":0})");
    // The helper extracts the message of a storage error; further down it gives nothing for a
    // success or a denial.
    EXPECT_EQ(storage_failure_message(reply), "storage: database or disk is full");
    EXPECT_EQ(call(R"({"cmd":"status"})", kNineAm), status);
    // An event kept in memory after the failed write would show here as an advanced head.
    EXPECT_EQ(have_map(core_->lock()->log), heads);
  }
  const uint64_t head = own_head();
  EXPECT_EQ(call(GetParam(), kNineAm), kOk);
  EXPECT_EQ(storage_failure_message(kOk), std::nullopt);
  EXPECT_EQ(storage_failure_message(denied_reply("cooldown", 5)), std::nullopt);
  // The repeated command takes the number right after the old head, so the failed attempt used
  // none up.
  EXPECT_EQ(own_head(), head + 1);
  EXPECT_NE(call(R"({"cmd":"status"})", kNineAm), status);
}

// Each command must be allowed at 09:00 on a new profile, write exactly one event and change the
// status, since the test checks all three. Ending a focus session would need a session first.
INSTANTIATE_TEST_SUITE_P(
    DayCommands, RefusedStoreTest,
    ::testing::Values(kStartPass, kFocusRead, kEmergency,
                      std::string_view(R"({"cmd":"complete_goal","goal_id":"read",)"
                                       R"("method":"honor_declaration","score":90,"minutes":0})"),
                      std::string_view(R"({"cmd":"plan_day","goals":[]})")));

}  // namespace
}  // namespace tarnwick_core
