/*
 * Answers questions about the current day and decides which day events may be logged. A command
 * builds the configuration timeline from the log, derives the status at the given time, checks its
 * refusals in a fixed order and, if none applies, appends its event. Nothing else is stored, so
 * later answers follow from the log alone. Commands that append hold the state lock from the first
 * read to the append, so no other command can change the log between decision and record. All
 * times are passed in; no clock is read here.
 */
#include "core/api/day_commands.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/base/saturating.h"
#include "core/base/text.h"
#include "core/log/authorization.h"
#include "core/rules/timeline.h"
#include "core/secrets/local_auth.h"
#include "core/state/append.h"

namespace tarnwick_core {
namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr size_t kMaxPlanGoals = 20;
// Counted in bytes, which equals characters because valid ids are ASCII; the title limit below is
// counted in characters.
constexpr size_t kMaxGoalIdLength = 32;
constexpr size_t kMaxGoalTitleLength = 80;
// Seven set bits, 2^7 - 1, one for each weekday.
constexpr uint8_t kEveryWeekday = 127;
constexpr uint8_t kMaxScore = 100;

// What every command reads first: the log in rule order and the timeline of
// configurations built from it. Commands that hold the state lock to the
// end read the log's own list; those that release the lock once the
// timeline is built keep a snapshot (`snapshot` set), which an append would
// have to copy.
struct DayInputs {
  // Keeps alive the list that `inputs` refers to; null when that list belongs to the log and the
  // lock protects it.
  std::shared_ptr<const std::vector<RuleInput>> snapshot;
  const std::vector<RuleInput>& inputs;
  ConfigTimeline timeline;
};

DayInputs day_inputs(const CoreState& state, std::shared_ptr<const std::vector<RuleInput>> snapshot,
                     const std::vector<RuleInput>& inputs, int32_t offset_minutes) {
  // `inputs` refers to the list itself and not to a member of this struct, so returning the struct
  // by value leaves the reference good.
  DayInputs day{std::move(snapshot), inputs, {}};
  day.timeline =
      build_config_timeline(day.inputs, is_family_profile(state.log.members), offset_minutes);
  return day;
}

// For use while the state lock is held.
DayInputs read_day(const CoreState& state, int32_t offset_minutes) {
  // The result must not be used once the lock is released, nor its inputs relied on after an
  // append, since they are the log's own list.
  return day_inputs(state, nullptr, events_in_order(state.log), offset_minutes);
}

// Also for use after the lock is released.
DayInputs read_day_snapshot(const CoreState& state, int32_t offset_minutes) {
  auto snapshot = events_in_order_shared(state.log);
  // Bound before the pointer is moved from in the next line. Moving a shared_ptr does not move the
  // list, so the reference stays valid.
  const std::vector<RuleInput>& inputs = *snapshot;
  return day_inputs(state, std::move(snapshot), inputs, offset_minutes);
}

std::optional<Status> status_of(const DayInputs& day, int64_t t_ms, int32_t offset_minutes) {
  return day_status(day.timeline, day.inputs, t_ms, offset_minutes);
}

template <class State>
bool in_state(const Status& status) {
  return std::holds_alternative<State>(status.state.value);
}

bool lists_method(const Goal& goal, GoalMethod method) {
  return std::find(goal.methods.begin(), goal.methods.end(), method) != goal.methods.end();
}

// A goal that the status does not list counts as not completed.
bool completed_in(const Status& status, std::string_view goal_id) {
  return std::any_of(status.goals.begin(), status.goals.end(), [&](const GoalProgress& progress) {
    return progress.goal_id == goal_id && progress.completed;
  });
}

DayRange today(const Status& status, int64_t t_ms) {
  return {status.day_start_ms, t_ms};
}

bool has_role(const std::vector<Member>& members, Role role) {
  return std::any_of(members.begin(), members.end(),
                     [&](const Member& member) { return member.role == role; });
}

// The moment from which a configuration changed by this device applies, or
// the refusal.
CoreResult<int64_t> effective_from(const CoreState& state, const DayInputs& day,
                                   const Config& proposed, int64_t t_ms, int32_t offset_minutes) {
  // Guardians may change anything at once and minors may only tighten. Any other device, including
  // one not found among the members, goes on to the comparison with the configuration in force.
  const Member* self = find_member(state.log.members, state.keys.device_id());
  if (self && self->role == Role::kGuardian)
    return t_ms;
  if (self && self->role == Role::kMinor) {
    // Compared with configurations already scheduled for later too, so a minor cannot use a change
    // that is strict today to undo a stricter one to come.
    if (!stricter_than_in_force_and_later(proposed, day.timeline, t_ms))
      return fail(denied(DeniedReason::kGuardianOnly));
    return t_ms;
  }
  const Config* in_force = config_in_force(day.timeline, t_ms);
  // The first configuration of all has nothing to be compared with and applies at once. Past this
  // block in_force is not null.
  if (!in_force || config_is_stricter(proposed, *in_force)) {
    // Refused because the profile would otherwise demand the consent of a contact that no member
    // is.
    if (proposed.auth.contact_required && !has_role(state.log.members, Role::kTrustedContact))
      return fail(denied(DeniedReason::kNoContact));
    return t_ms;
  }
  // Uses the factor demanded by the configuration in force, not the proposed one, so a proposal
  // cannot lower the check it has to pass.
  if (!local_auth_valid(state.local_auth_at, in_force->auth.local, day.inputs, t_ms))
    return fail(denied(DeniedReason::kAuthRequired));
  if (!in_force->auth.contact_required)
    return next_wake_after(*in_force, t_ms, offset_minutes);
  if (proposed.auth.contact_required)
    return fail(denied(DeniedReason::kNeedsContact));
  // Switching the requirement off is the only relaxation that passes
  // without the contact, and only a week later.
  Config kept_on = proposed;
  // With the flag forced back on, the comparison sees only the other settings; if any of them is
  // relaxed along with it, the change is refused.
  kept_on.auth.contact_required = true;
  if (!config_is_stricter(kept_on, *in_force))
    return fail(denied(DeniedReason::kNeedsContact));
  // Saturating, so a time near the end of the range stays at the limit and does not wrap into the
  // past.
  return sat_add(t_ms, kWeekMs);
}

// Accepts "read-2" but not "Read 2": capitals and spaces are outside the allowed set.
bool valid_goal_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxGoalIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
         });
}

bool valid_plan_goal(const Goal& goal) {
  // Measured after trimming, so a title of blanks alone has length 0 and fails.
  const size_t title_length = count_characters(trim_white_space(goal.title));
  return valid_goal_id(goal.id) && title_length >= 1 && title_length <= kMaxGoalTitleLength &&
         goal.target_count >= 1 && !goal.methods.empty();
}

bool valid_plan(const std::vector<Goal>& goals) {
  // Holds views into the goals' own ids, so the goals must not change while it is in use. A second
  // goal with the same id makes insert report false. An empty plan passes this function.
  std::set<std::string_view> ids;
  for (const Goal& goal : goals) {
    if (!ids.insert(goal.id).second)
      return false;
  }
  return goals.size() <= kMaxPlanGoals && std::all_of(goals.begin(), goals.end(), valid_plan_goal);
}

// Run after validation and before the plan is compared or logged, so both see the trimmed title.
// Any weekdays in the request are replaced.
void normalise_plan(std::vector<Goal>& goals) {
  for (Goal& goal : goals) {
    goal.title = std::string(trim_white_space(goal.title));
    goal.weekdays = kEveryWeekday;
  }
}

// The minutes until the cooldown after today's last pass is over; 0 when it
// is over. Saturates at the widest value a refusal carries.
uint16_t cooldown_left(const Config& config, const std::vector<RuleInput>& inputs,
                       const Status& status, int64_t t_ms) {
  const auto last = last_pass_of_day(inputs, today(status, t_ms));
  if (!last)
    return 0;
  // std::get throws on another kind of event, so this relies on last_pass_of_day returning passes
  // only.
  const auto& pass = std::get<EventKind::PassStarted>(last->kind.value);
  // The event marks the start of the pass, so its length is added to the cooldown: a 15 minute
  // pass begun at 10:00 with a 30 minute cooldown blocks the next until 10:45.
  const int64_t wait_minutes = int64_t{pass.minutes} + config.permit_cooldown_minutes;
  const int64_t end = sat_add(last->at_ms, wait_minutes * kMinuteMs);
  if (end <= t_ms)
    return 0;
  const int64_t left = sat_sub(end, t_ms);
  // Rounds up, so 90,001 ms gives 2 minutes and a single millisecond gives 1. Rounding down would
  // return 0, which the caller takes as permission.
  const int64_t minutes = left / kMinuteMs + (left % kMinuteMs != 0 ? 1 : 0);
  return static_cast<uint16_t>(std::min(minutes, kMaxCooldownMinutes));
}

// How long the next pass of today lasts: the configured length while the
// day's own passes last, then the granted extra passes in order, then the
// weekly bonus passes.
uint16_t next_pass_minutes(const Config& config, const DayInputs& day, const Status& status,
                           int64_t t_ms, int32_t offset_minutes) {
  const std::vector<RuleInput>& inputs = day.inputs;
  const DayRange range = today(status, t_ms);
  const int64_t started = passes_of_day(inputs, range);
  const int64_t penalty =
      day_penalty(config, inputs, status.day_start_ms, rules_start(day.timeline), offset_minutes);
  // Never below 0, however large the penalty. With 3 passes a day and a penalty of 1, base is 2.
  const int64_t base = std::max<int64_t>(int64_t{config.permits_per_day} - penalty, 0);
  if (started < base)
    return config.permit_minutes;
  const auto grants = permit_grants_of_day(inputs, range);
  // Not negative, as started is at least base here. With base 2 and one grant, the third pass has
  // extra 0 and takes the grant's length; the fourth has extra 1 and falls back to the configured
  // length. Whether a pass is left at all is checked by the caller.
  const auto extra = static_cast<size_t>(started - base);
  return extra < grants.size() ? grants[extra] : config.permit_minutes;
}

}  // namespace

std::optional<Status> handle_status(Core& core, int64_t t_ms, int32_t offset_minutes) {
  auto state = core.lock();
  return current_status(state->log, t_ms, offset_minutes);
}

std::optional<Config> handle_active_config(Core& core, int64_t t_ms, int32_t offset_minutes) {
  // The temporary lock lasts until the end of this statement: the timeline is built under it, and
  // the rest runs without it on the snapshot.
  DayInputs day = read_day_snapshot(*core.lock(), offset_minutes);
  const Config* config = config_in_force(day.timeline, t_ms);
  if (!config)
    return std::nullopt;
  // Returns a copy, because the pointer leads into the timeline that ends with this function.
  return *config;
}

DayRules handle_day_rules(Core& core, int64_t t_ms, int32_t offset_minutes) {
  // One lock and one reading serve both values, so the status and the configuration belong to the
  // same state of the log.
  auto state = core.lock();
  const DayInputs day = read_day(*state, offset_minutes);
  DayRules rules{status_of(day, t_ms, offset_minutes), std::nullopt};
  if (const Config* config = config_in_force(day.timeline, t_ms))
    rules.config = *config;
  return rules;
}

std::vector<Goal> handle_today_goals(Core& core, int64_t t_ms, int32_t offset_minutes) {
  DayInputs day = read_day_snapshot(*core.lock(), offset_minutes);
  return today_goals(day.timeline, day.inputs, t_ms, offset_minutes);
}

CoreResult<int64_t> handle_set_config(Core& core, int64_t t_ms, int32_t offset_minutes,
                                      Config config) {
  auto state = core.lock();
  const DayInputs day = read_day(*state, offset_minutes);
  const auto effective = effective_from(*state, day, config, t_ms, offset_minutes);
  if (!effective)
    return effective;
  // The configuration is moved only now, after effective_from has finished reading it. The moment
  // it applies is stored in the event with it.
  auto appended =
      append_own_event(*state, t_ms, {EventKind::ConfigChanged{std::move(config), *effective}});
  if (!appended)
    return fail(appended.error());
  return effective;
}

CoreResult<void> handle_plan_day(Core& core, int64_t t_ms, int32_t offset_minutes,
                                 std::vector<Goal> goals) {
  auto state = core.lock();
  const DayInputs day = read_day(*state, offset_minutes);
  const Config* config = config_in_force(day.timeline, t_ms);
  const auto status = status_of(day, t_ms, offset_minutes);
  if (!config || !status)
    return fail(denied(DeniedReason::kNotConfigured));
  if (status->free_day || in_state<DayState::Sleep>(*status))
    return fail(denied(DeniedReason::kWrongState));
  if (!valid_plan(goals))
    return fail(denied(DeniedReason::kInvalidPlan));
  normalise_plan(goals);
  // Goals may be added to today's earlier plan, but each one already in it has to be kept.
  if (const auto plan = day_plan(day.inputs, today(*status, t_ms))) {
    if (!std::all_of(plan->begin(), plan->end(),
                     [&](const Goal& goal) { return goal_is_kept(goal, goals); }))
      return fail(denied(DeniedReason::kPlanLaxer));
  }
  // The key goal is looked for in the day's combined goals, so one supplied by the configuration
  // is enough.
  const auto day_goals = goals_of_day(*config, goals, status->day_start_ms, offset_minutes);
  if (std::none_of(day_goals.begin(), day_goals.end(),
                   [](const Goal& goal) { return goal.kind == GoalKind::kKey; }))
    return fail(denied(DeniedReason::kNoKeyGoal));
  return append_own_event(*state, t_ms, {EventKind::DayPlanned{std::move(goals)}});
}

CoreResult<void> handle_start_pass(Core& core, int64_t t_ms, int32_t offset_minutes) {
  auto state = core.lock();
  const DayInputs day = read_day(*state, offset_minutes);
  const Config* config = config_in_force(day.timeline, t_ms);
  const auto status = status_of(day, t_ms, offset_minutes);
  if (!status || !config)
    return fail(denied(DeniedReason::kNotConfigured));
  if (!in_state<DayState::Locked>(*status) && !in_state<DayState::Focus>(*status))
    return fail(denied(DeniedReason::kWrongState));
  // Tested before the cooldown, so a user with no passes left is not told to wait for one.
  if (status->permits_left == 0)
    return fail(denied(DeniedReason::kNoPermitsLeft));
  if (const uint16_t wait = cooldown_left(*config, day.inputs, *status, t_ms); wait > 0)
    return fail(denied({DeniedReason::kCooldown, wait}));
  const uint16_t minutes = next_pass_minutes(*config, day, *status, t_ms, offset_minutes);
  // The length is fixed in the event, so a later change of configuration does not alter this pass
  // or its cooldown.
  return append_own_event(*state, t_ms, {EventKind::PassStarted{minutes}});
}

CoreResult<void> handle_start_focus(Core& core, int64_t t_ms, int32_t offset_minutes,
                                    std::string_view goal_id) {
  auto state = core.lock();
  const DayInputs day = read_day(*state, offset_minutes);
  const auto goal = find_today_goal(day.timeline, day.inputs, t_ms, offset_minutes, goal_id);
  if (!goal)
    return fail(denied(DeniedReason::kUnknownGoal));
  if (!lists_method(*goal, GoalMethod::kFocusSession))
    return fail(denied(DeniedReason::kMethodNotAllowed));
  const auto status = status_of(day, t_ms, offset_minutes);
  if (!status)
    return fail(denied(DeniedReason::kNotConfigured));
  // Also refuses a second focus while one is running, as Focus is neither of these states.
  if (!in_state<DayState::Locked>(*status) && !in_state<DayState::Free>(*status))
    return fail(denied(DeniedReason::kWrongState));
  return append_own_event(*state, t_ms, {EventKind::FocusStarted{goal->id}});
}

CoreResult<void> handle_end_focus(Core& core, int64_t t_ms, int32_t offset_minutes) {
  auto state = core.lock();
  const DayInputs day = read_day(*state, offset_minutes);
  const auto status = status_of(day, t_ms, offset_minutes);
  if (!status)
    return fail(denied(DeniedReason::kNotConfigured));
  const auto* focus = std::get_if<DayState::Focus>(&status->state.value);
  if (!focus)
    return fail(denied(DeniedReason::kWrongState));
  const auto goal = find_today_goal(day.timeline, day.inputs, t_ms, offset_minutes, focus->goal_id);
  if (!goal)
    return fail(denied(DeniedReason::kUnknownGoal));
  // Computed before the append below, because day.inputs is the log's own list and the minutes
  // must be those up to this request.
  const uint16_t focus_minutes =
      goal_progress(*goal, day.inputs, today(*status, t_ms)).focus_minutes;

  if (auto ended = append_own_event(*state, t_ms, {EventKind::FocusEnded{goal->id}}); !ended)
    return ended;
  // Ending is always recorded, completing only on reaching the target: with a target of 25
  // minutes, 24 just end the session and 25 also complete the goal. A target of 0 means time alone
  // does not complete it.
  if (completed_in(*status, goal->id) || goal->target_minutes == 0 ||
      focus_minutes < goal->target_minutes)
    return {};
  return append_own_event(
      *state, t_ms,
      {EventKind::GoalCompleted{goal->id, GoalMethod::kFocusSession, kMaxScore, focus_minutes}});
}

CoreResult<void> handle_complete_goal(Core& core, int64_t t_ms, int32_t offset_minutes,
                                      std::string_view goal_id, GoalMethod method, uint8_t score,
                                      uint16_t minutes) {
  auto state = core.lock();
  const DayInputs day = read_day(*state, offset_minutes);
  const auto goal = find_today_goal(day.timeline, day.inputs, t_ms, offset_minutes, goal_id);
  if (!goal)
    return fail(denied(DeniedReason::kUnknownGoal));
  // Focus completions come only from end_focus.
  if (!lists_method(*goal, method) || method == GoalMethod::kFocusSession)
    return fail(denied(DeniedReason::kMethodNotAllowed));
  const auto status = status_of(day, t_ms, offset_minutes);
  if (!status)
    return fail(denied(DeniedReason::kNotConfigured));
  if (in_state<DayState::Sleep>(*status))
    return fail(denied(DeniedReason::kWrongState));
  if (completed_in(*status, goal->id))
    return fail(denied(DeniedReason::kAlreadyCompleted));
  // Limits the score before it is logged, so 130 is recorded as 100.
  return append_own_event(
      *state, t_ms,
      {EventKind::GoalCompleted{goal->id, method, std::min(score, kMaxScore), minutes}});
}

CoreResult<void> handle_emergency(Core& core, int64_t t_ms, int32_t offset_minutes) {
  auto state = core.lock();
  const DayInputs day = read_day(*state, offset_minutes);
  const auto status = status_of(day, t_ms, offset_minutes);
  if (!status)
    return fail(denied(DeniedReason::kNotConfigured));
  // The only state that refuses an emergency is a running one; sleep, focus and a locked day all
  // allow it.
  if (in_state<DayState::Emergency>(*status))
    return fail(denied(DeniedReason::kWrongState));
  return append_own_event(*state, t_ms, {EventKind::EmergencyStarted{}});
}

}  // namespace tarnwick_core
