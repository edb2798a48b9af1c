/*
 * Works out the status at a moment by replaying time-ordered inputs against the config in force,
 * storing nothing between calls. day_status finds the wake-anchored day, cuts out its inputs and
 * derives grants, plan, goals and progress from them; decide_state then picks the state and
 * PermitCounter the passes left. The functions for a single day apply the same helpers to a range
 * the caller chooses. The inputs must be sorted by time, since ranges are found by binary search.
 * Spans and pointers refer into the caller's vector, which must stay alive and unchanged while
 * they are used.
 */
#include "core/rules/rules.h"

#include <algorithm>
#include <span>
#include <utility>

#include "core/base/saturating.h"
#include "core/rules/clock.h"

namespace tarnwick_core {
namespace {

using Inputs = std::vector<RuleInput>;
using InputSpan = std::span<const RuleInput>;

constexpr int64_t kMinuteMs = 60'000;
// One cap for all kinds of offline grant together, not one per kind.
constexpr int64_t kMaxLocalGrantsPerDay = 3;
constexpr int64_t kMaxLaterBedtimeMinutes = 120;
// Today counts as one of the seven, so the bonus looks back over six earlier days.
constexpr int64_t kBonusWindowDays = 7;

// Gives null when the input holds another kind, so callers can test and read in one step. The
// pointer refers into the input itself.
template <class Kind>
const Kind* as(const RuleInput& input) {
  return std::get_if<Kind>(&input.kind.value);
}

template <class Kind>
int64_t count_of(InputSpan inputs) {
  return std::count_if(inputs.begin(), inputs.end(),
                       [](const RuleInput& input) { return as<Kind>(input) != nullptr; });
}

// The inputs of a closed range; the inputs are ordered by `at_ms`.
InputSpan inputs_in(const Inputs& inputs, DayRange range) {
  // A reversed range is empty. Without this check the second search below could stop at its own
  // start for the wrong reason, or run over inputs outside the range.
  if (range.last_ms < range.first_ms)
    return {};
  const auto first = std::partition_point(
      inputs.begin(), inputs.end(), [&](const RuleInput& in) { return in.at_ms < range.first_ms; });
  // Starts at `first`, as nothing before it can belong to the range. The comparison includes
  // `last_ms`, so an input at exactly that millisecond counts.
  const auto last = std::partition_point(
      first, inputs.end(), [&](const RuleInput& in) { return in.at_ms <= range.last_ms; });
  return InputSpan(first, last);
}

// Bit 0 of the mask is Monday. The weekday is that of the local date at `t_ms`, so callers pass
// the start or end of a wake-anchored day, not the current moment.
bool weekday_in(uint8_t mask, int64_t t_ms, int32_t offset_minutes) {
  return ((mask >> local_datetime(t_ms, offset_minutes).weekday()) & 1) != 0;
}

// Collects the offline grants that count, oldest first. A request code counts once, at its first
// appearance, and a repeat does not use up the cap: codes A, A, B, C, D yield the grants of A, B
// and C.
std::vector<OfflineAsk> local_grants_in(InputSpan inputs) {
  std::vector<OfflineAsk> grants;
  // Pointers avoid copying the codes; they stay valid because the inputs are not changed during
  // the loop.
  std::vector<const std::string*> codes;
  for (const RuleInput& input : inputs) {
    const auto* grant = as<EventKind::LocalGrant>(input);
    if (!grant || std::any_of(codes.begin(), codes.end(), [&](const std::string* code) {
          return *code == grant->request_code;
        }))
      continue;
    codes.push_back(&grant->request_code);
    grants.push_back(grant->what);
    if (static_cast<int64_t>(grants.size()) == kMaxLocalGrantsPerDay)
      break;
  }
  return grants;
}

template <class Ask>
bool holds(const std::vector<OfflineAsk>& grants) {
  return std::any_of(grants.begin(), grants.end(),
                     [](const OfflineAsk& ask) { return std::holds_alternative<Ask>(ask.value); });
}

// One entry per extra pass, holding its length in minutes. `local` must come from local_grants_in,
// which has already dropped repeats and applied the cap; the granted permits taken from the inputs
// are not capped.
std::vector<uint16_t> permit_grants_in(InputSpan inputs, const std::vector<OfflineAsk>& local) {
  std::vector<uint16_t> minutes;
  for (const RuleInput& input : inputs) {
    if (const auto* grant = as<EventKind::GrantPermit>(input))
      minutes.push_back(grant->minutes);
  }
  for (const OfflineAsk& ask : local) {
    if (const auto* extra = std::get_if<OfflineAsk::ExtraPermit>(&ask.value))
      minutes.push_back(extra->minutes);
  }
  return minutes;
}

// Folds the plans of a range into the one that holds. The first is taken as it stands and each
// later one is measured against the plan then current, so a goal cannot be dropped by planning
// again. No plan at all gives nullopt, which differs from a plan with an empty list.
std::optional<std::vector<Goal>> plan_in(InputSpan inputs) {
  std::optional<std::vector<Goal>> plan;
  for (const RuleInput& input : inputs) {
    const auto* planned = as<EventKind::DayPlanned>(input);
    if (!planned)
      continue;
    // A later plan replaces the current one only if it keeps every goal.
    if (!plan || std::all_of(plan->begin(), plan->end(),
                             [&](const Goal& goal) { return goal_is_kept(goal, planned->goals); }))
      plan = planned->goals;
  }
  return plan;
}

// Replays the inputs for one goal, counting completions and adding up focus time. `last_ms` is the
// moment up to which a session still open is counted: now for today, the last millisecond for a
// finished day.
GoalProgress progress_in(const Goal& goal, InputSpan inputs, int64_t last_ms) {
  int64_t done = 0;
  int64_t focus_ms = 0;
  bool in_session = false;
  int64_t session_start = 0;
  for (const RuleInput& input : inputs) {
    if (const auto* completed = as<EventKind::GoalCompleted>(input)) {
      done += completed->goal_id == goal.id ? 1 : 0;
    } else if (const auto* started = as<EventKind::FocusStarted>(input)) {
      if (started->goal_id == goal.id) {
        in_session = true;
        session_start = input.at_ms;
      }
    } else if (const auto* ended = as<EventKind::FocusEnded>(input)) {
      if (ended->goal_id == goal.id && in_session) {
        focus_ms = sat_add(focus_ms, sat_sub(input.at_ms, session_start));
        in_session = false;
      }
    }
  }
  // A session without an end is still running, so its time so far is included. Started at 10:00
  // and asked about at 10:25, it adds 25 minutes.
  if (in_session)
    focus_ms = sat_add(focus_ms, sat_sub(last_ms, session_start));

  GoalProgress progress;
  progress.goal_id = goal.id;
  progress.title = goal.title;
  progress.kind = goal.kind;
  progress.done_count = static_cast<uint8_t>(std::min<int64_t>(done, 255));
  // A target of 0 is raised to 1, otherwise a goal would be complete before anything was done.
  progress.target_count = std::max<uint8_t>(goal.target_count, 1);
  // Whole minutes, rounded down: 90,000 ms shows as 1. The clamp keeps the value within 16 bits.
  progress.focus_minutes =
      static_cast<uint16_t>(std::clamp<int64_t>(focus_ms / kMinuteMs, 0, 65'535));
  progress.target_minutes = goal.target_minutes;
  // Completion depends on the count alone; focus minutes are reported but do not complete a goal.
  progress.completed = progress.done_count >= progress.target_count;
  return progress;
}

// A rest day: granted by a guardian, or by an offline grant.
bool is_rest_day(InputSpan inputs, const std::vector<OfflineAsk>& local_grants) {
  return count_of<EventKind::RestDayGranted>(inputs) > 0 ||
         holds<OfflineAsk::RestDay>(local_grants);
}

// Passes a day grants on its own: its extra grants plus the configured
// passes less its penalty.
int64_t allowance(const Config& config, int64_t penalty, int64_t grants) {
  // A penalty eats into the configured passes only, never into grants: 3 passes, a penalty of 5
  // and 1 grant leave 1.
  return grants + std::max<int64_t>(config.permits_per_day - penalty, 0);
}

// The passes a day may draw on, computed once per day touched.
class PermitCounter {
 public:
  PermitCounter(const Config& config, const Inputs& inputs, int64_t rules_start_ms,
                int32_t offset_minutes)
      : config_(config),
        inputs_(inputs),
        rules_start_ms_(rules_start_ms),
        offset_minutes_(offset_minutes) {}

  // Passes beyond the allowance of the day that starts at `start_ms`,
  // counting its inputs up to `last_ms`.
  int64_t excess(int64_t start_ms, int64_t last_ms) const {
    // The same slice serves grants and started passes, so both are counted up to the same moment.
    // The penalty comes from the day before and is looked up separately.
    const InputSpan day = inputs_in(inputs_, {start_ms, last_ms});
    const int64_t grants = static_cast<int64_t>(permit_grants_in(day, local_grants_in(day)).size());
    const int64_t penalty =
        day_penalty(config_, inputs_, start_ms, rules_start_ms_, offset_minutes_);
    // Negative when passes are left over, positive when the day went beyond its own: 4 started
    // against an allowance of 3 gives 1.
    return count_of<EventKind::PassStarted>(day) - allowance(config_, penalty, grants);
  }

  // Passes left today: today's own, plus what the week's bonus still holds
  // after the excess of the seven days that end with today.
  int64_t permits_left(int64_t day_start_ms, int64_t t_ms) const {
    const int64_t today_excess = excess(day_start_ms, t_ms);
    // Unused passes of today count, but those of earlier days are lost: the loop below keeps only
    // their positive excess.
    const int64_t today_left = std::max<int64_t>(-today_excess, 0);
    int64_t bonus_left = 0;
    if (config_.weekly_bonus_permits > 0) {
      // With a bonus of 3, one pass left today and an earlier day that went 2 over, 0 + 2 is
      // drawn, 1 of the bonus remains and the result is 2.
      int64_t drawn = std::max<int64_t>(today_excess, 0);
      for (int64_t day = 1; day < kBonusWindowDays; ++day) {
        const int64_t start = sat_sub(day_start_ms, sat_mul(day, kDayMs));
        drawn += std::max<int64_t>(excess(start, whole_day(start).last_ms), 0);
      }
      bonus_left = std::max<int64_t>(config_.weekly_bonus_permits - drawn, 0);
    }
    return std::min<int64_t>(today_left + bonus_left, 255);
  }

 private:
  // Held by reference, so the config and inputs must outlive the counter.
  const Config& config_;
  const Inputs& inputs_;
  const int64_t rules_start_ms_;
  const int32_t offset_minutes_;
};

// The schedule of today: the bedtime moved later by today's offline grants,
// never past one minute before the wake and by at most two hours.
Schedule effective_schedule(const Schedule& schedule, const std::vector<OfflineAsk>& grants) {
  const int64_t wake = schedule.wake.minutes;
  const int64_t bedtime = schedule.bedtime.minutes;
  // Minutes from bedtime to the next wake, across midnight if need be: bedtime 22:00 (1,320) and
  // wake 07:00 (420) give -900, which wraps to 540.
  const int64_t awake_gap = floor_mod(wake - bedtime, kMinutesPerDay);
  int64_t later = 0;
  for (const OfflineAsk& ask : grants) {
    if (const auto* grant = std::get_if<OfflineAsk::LaterBedtime>(&ask.value))
      later = std::min<int64_t>(later + grant->minutes, 65'535);
  }
  Schedule result = schedule;
  // A gap of 0 means bedtime equals wake, and a gap of 1 leaves no room to move, so both keep the
  // schedule as it is.
  if (awake_gap >= 2 && later != 0) {
    const int64_t shift = std::min({later, awake_gap - 1, kMaxLaterBedtimeMinutes});
    // Wraps past midnight: bedtime 23:50 (1,430) moved by 30 becomes 1,460, stored as 20, that is
    // 00:20.
    result.bedtime.minutes = static_cast<uint16_t>(floor_mod(bedtime + shift, kMinutesPerDay));
  }
  return result;
}

// Searches from the back, so the latest match is found first. The result points into the span's
// storage and is null when there is no match.
template <class Kind>
const RuleInput* last_in(InputSpan inputs) {
  for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
    if (as<Kind>(*it))
      return &*it;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Appends each entry of the goal's `list` that `base` lacks but that some
// configured goal lists: a plan may not bring apps or sites of its own.
void add_goal_extras(const Config& config, const Goal& goal, std::vector<std::string> Goal::*list,
                     const std::vector<std::string>& base, std::vector<std::string>& allowed) {
  // The member pointer picks apps or sites, so one routine serves both. If `base` has A, and the
  // goal lists A, B and C while configured goals list only B, just B is appended.
  for (const std::string& item : goal.*list) {
    if (!contains(base, item) &&
        std::any_of(config.goals.begin(), config.goals.end(),
                    [&](const Goal& configured) { return contains(configured.*list, item); }))
      allowed.push_back(item);
  }
}

// What a focus session on `goal_id` allows: the focus apps and allowed sites,
// then those of the goal.
DayState::Focus focus_state(const Config& config, const std::vector<Goal>& goals,
                            const std::string& goal_id) {
  DayState::Focus focus{goal_id, config.focus_apps, config.web_allowlist};
  const auto goal =
      std::find_if(goals.begin(), goals.end(), [&](const Goal& g) { return g.id == goal_id; });
  // An id that matches none of today's goals still gets a session, with the configured apps and
  // sites alone.
  if (goal != goals.end()) {
    add_goal_extras(config, *goal, &Goal::apps, config.focus_apps, focus.apps);
    add_goal_extras(config, *goal, &Goal::sites, config.web_allowlist, focus.sites);
  }
  return focus;
}

// Everything of today that the state decision reads.
struct Today {
  const Config& config;
  int64_t t_ms;
  InputSpan inputs;
  std::vector<Goal> goals;
  std::vector<GoalProgress> progress;
  Schedule schedule;  // with today's later bedtime
  bool free_day;
  bool needs_plan;
  bool eve_of_free_day;
};

// Picks the first state that applies, so the order of the checks is the priority: emergency,
// sleep, pass, free, focus, locked. Sleep comes before pass, so a running pass does not hold off
// bedtime.
DayState decide_state(const Today& today, const Inputs& inputs, int32_t offset_minutes) {
  const Config& config = today.config;
  // The last emergency unlock, of any day, runs until its start plus the
  // emergency minutes; one that started earlier than that before now is
  // over, and so is any before it, so the log is read no further back.
  const int64_t emergency_ms = sat_mul(config.emergency_minutes, kMinuteMs);
  // With 10 minutes, an unlock made exactly 600,000 ms ago has just ended, hence the added 1. With
  // 0 minutes the range starts after now and is empty. It reads the full inputs, so an unlock
  // carries on across the wake time.
  const DayRange could_run{sat_add(sat_sub(today.t_ms, emergency_ms), 1), today.t_ms};
  if (const RuleInput* emergency =
          last_in<EventKind::EmergencyStarted>(inputs_in(inputs, could_run))) {
    const int64_t until = sat_add(emergency->at_ms, emergency_ms);
    if (until > today.t_ms)
      return {DayState::Emergency{until}};
  }
  const int64_t minute = local_datetime(today.t_ms, offset_minutes).second_of_day / 60;
  if (in_sleep_window(today.schedule, minute) && !today.eve_of_free_day)
    return {DayState::Sleep{}};
  // Reads today's inputs only, so a pass does not carry over into the next day. The latest pass
  // alone decides, even if an earlier, longer one would still run.
  if (const RuleInput* pass = last_in<EventKind::PassStarted>(today.inputs)) {
    const int64_t until =
        sat_add(pass->at_ms, sat_mul(as<EventKind::PassStarted>(*pass)->minutes, kMinuteMs));
    if (until > today.t_ms)
      return {DayState::Pass{until}};
  }
  if (today.free_day)
    return {DayState::Free{}};
  // Habits do not hold the day back. An empty list passes too, so a planned day without goals is
  // free. The plan must be checked first, or an unplanned day with no goals would pass.
  if (!today.needs_plan &&
      std::all_of(today.progress.begin(), today.progress.end(), [](const GoalProgress& goal) {
        return goal.kind == GoalKind::kHabit || goal.completed;
      }))
    return {DayState::Free{}};
  // The latest focus input decides: a start means the session is running, an end means none is.
  for (auto it = today.inputs.rbegin(); it != today.inputs.rend(); ++it) {
    if (const auto* started = as<EventKind::FocusStarted>(*it))
      return {focus_state(config, today.goals, started->goal_id)};
    if (as<EventKind::FocusEnded>(*it))
      break;
  }
  return {DayState::Locked{}};
}

}  // namespace

// The range is closed, so it stops 1 ms short of the next day and no input belongs to two days. A
// start of 0 gives 0 to 86,399,999.
DayRange whole_day(int64_t day_start_ms) {
  return {day_start_ms, sat_sub(sat_add(day_start_ms, kDayMs), 1)};
}

std::vector<OfflineAsk> local_grants_of_day(const Inputs& inputs, DayRange range) {
  return local_grants_in(inputs_in(inputs, range));
}

std::vector<uint16_t> permit_grants_of_day(const Inputs& inputs, DayRange range) {
  const InputSpan day = inputs_in(inputs, range);
  return permit_grants_in(day, local_grants_in(day));
}

std::optional<std::vector<Goal>> day_plan(const Inputs& inputs, DayRange range) {
  return plan_in(inputs_in(inputs, range));
}

// Merges the configured goals of the weekday with the plan. A planned version replaces a
// configured goal only if goal_is_kept accepts it, otherwise the configured one stands. On a free
// weekday the list is empty, whatever the plan says.
std::vector<Goal> goals_of_day(const Config& config, const std::optional<std::vector<Goal>>& plan,
                               int64_t day_start_ms, int32_t offset_minutes) {
  std::vector<Goal> goals;
  const int weekday = local_datetime(day_start_ms, offset_minutes).weekday();
  if (((config.free_days >> weekday) & 1) != 0)
    return goals;
  // Gives `planned` something to refer to when there is no plan. The iterators from
  // planned_with_id then all belong to one vector that lives until the end of the function.
  const std::vector<Goal> no_plan;
  const std::vector<Goal>& planned = plan ? *plan : no_plan;
  const auto planned_with_id = [&](const std::string& id) {
    return std::find_if(planned.begin(), planned.end(), [&](const Goal& g) { return g.id == id; });
  };
  for (const Goal& goal : config.goals) {
    if (((goal.weekdays >> weekday) & 1) == 0)
      continue;
    const auto tightened = planned_with_id(goal.id);
    const bool kept = tightened != planned.end() && goal_is_kept(goal, {*tightened});
    goals.push_back(kept ? *tightened : goal);
  }
  // Adds planned goals whose id is not in the list yet, including configured ones not due on this
  // weekday. As the list grows while it is checked, the first of two planned goals with the same
  // id wins.
  for (const Goal& goal : planned) {
    if (std::none_of(goals.begin(), goals.end(), [&](const Goal& g) { return g.id == goal.id; }))
      goals.push_back(goal);
  }
  return goals;
}

GoalProgress goal_progress(const Goal& goal, const Inputs& inputs, DayRange range) {
  return progress_in(goal, inputs_in(inputs, range), range.last_ms);
}

// Passes lost because of the day before: emergencies times their configured cost, plus one for
// each habit left undone. Two emergencies at a cost of 1 and one missed habit make 3. Only that
// one day is read, so penalties do not pile up over time.
uint8_t day_penalty(const Config& config, const Inputs& inputs, int64_t day_start_ms,
                    int64_t rules_start_ms, int32_t offset_minutes) {
  // The day before ends 1 ms before this one starts.
  if (day_start_ms <= rules_start_ms)
    return 0;
  const int64_t previous_start = sat_sub(day_start_ms, kDayMs);
  const DayRange previous = whole_day(previous_start);
  const InputSpan day = inputs_in(inputs, previous);
  int64_t penalty = sat_mul(count_of<EventKind::EmergencyStarted>(day), config.emergency_penalty);
  // A rest day spares the habits but not the emergencies counted above. A free weekday spares them
  // as well, since goals_of_day then returns nothing.
  if (config.habit_penalty && !is_rest_day(day, local_grants_in(day))) {
    for (const Goal& goal : goals_of_day(config, plan_in(day), previous_start, offset_minutes)) {
      if (goal.kind == GoalKind::kHabit && !progress_in(goal, day, previous.last_ms).completed)
        ++penalty;
    }
  }
  // Capped before the cast, as a larger number would wrap around in 8 bits and shrink the penalty.
  return static_cast<uint8_t>(std::min<int64_t>(penalty, 255));
}

int64_t passes_of_day(const Inputs& inputs, DayRange range) {
  return count_of<EventKind::PassStarted>(inputs_in(inputs, range));
}

// Returns a copy, so the result stays usable after the inputs are gone.
std::optional<RuleInput> last_pass_of_day(const Inputs& inputs, DayRange range) {
  if (const RuleInput* pass = last_in<EventKind::PassStarted>(inputs_in(inputs, range)))
    return *pass;
  return std::nullopt;
}

// Gives nullopt when no config is in force at `t_ms`. Otherwise that config is applied throughout,
// even to the earlier days that the pass count looks at.
std::optional<Status> day_status(const ConfigTimeline& timeline, const Inputs& inputs, int64_t t_ms,
                                 int32_t offset_minutes) {
  const Config* config = config_in_force(timeline, t_ms);
  if (!config)
    return std::nullopt;
  const DaySpan span = wake_day(config->schedule.wake.minutes, t_ms, offset_minutes);
  // Ends at `t_ms`, not at the end of the day, so inputs dated later than now have no effect on
  // today's grants, plan or progress.
  const InputSpan today_inputs = inputs_in(inputs, {span.start_ms, t_ms});
  const std::vector<OfflineAsk> grants = local_grants_in(today_inputs);
  const std::optional<std::vector<Goal>> plan = plan_in(today_inputs);
  // The weekday is taken at the start of the span: at 01:00 on Saturday, before the wake time,
  // Friday's bit still applies.
  const bool free_day = weekday_in(config->free_days, span.start_ms, offset_minutes) ||
                        is_rest_day(today_inputs, grants);

  Today today{*config,
              t_ms,
              today_inputs,
              goals_of_day(*config, plan, span.start_ms, offset_minutes),
              {},
              effective_schedule(config->schedule, grants),
              free_day,
              !free_day && !plan,
              weekday_in(config->free_days, span.next_ms, offset_minutes)};
  // Filled in before decide_state runs, as that reads the progress to see whether the day's goals
  // are done.
  for (const Goal& goal : today.goals)
    today.progress.push_back(progress_in(goal, today_inputs, t_ms));

  Status status;
  status.state = decide_state(today, inputs, offset_minutes);
  status.permits_left =
      static_cast<uint8_t>(PermitCounter(*config, inputs, rules_start(timeline), offset_minutes)
                               .permits_left(span.start_ms, t_ms));
  status.day_start_ms = span.start_ms;
  status.next_wake_ms = span.next_ms;
  const int64_t bedtime = today.schedule.bedtime.minutes;
  const int64_t wake = today.schedule.wake.minutes;
  // With equal times there is no sleep window, and the night before a free day has none either, so
  // `sleep_at_ms` is not set.
  if (bedtime != wake && !today.eve_of_free_day) {
    // Counted from the wake, so a bedtime after midnight lands on the next date: wake 07:00 and
    // bedtime 00:30 give 30 - 420 = -390, which wraps to 1,050 minutes after the start.
    status.sleep_at_ms =
        sat_add(span.start_ms, sat_mul(floor_mod(bedtime - wake, kMinutesPerDay), kMinuteMs));
  }
  status.free_day = today.free_day;
  status.needs_plan = today.needs_plan;
  // Moved out last, once the state has been decided from it.
  status.goals = std::move(today.progress);
  return status;
}

// Derives the config timeline from the same inputs that day_status then replays, so settings and
// events come from one log.
std::optional<Status> current_status(const EventLog& log, int64_t t_ms, int32_t offset_minutes) {
  const Inputs& inputs = events_in_order(log);
  const ConfigTimeline timeline =
      build_config_timeline(inputs, is_family_profile(log.members), offset_minutes);
  return day_status(timeline, inputs, t_ms, offset_minutes);
}

// Follows the steps of day_status up to the goals and uses the same range, from wake to now, so
// both see the same plan.
std::vector<Goal> today_goals(const ConfigTimeline& timeline, const Inputs& inputs, int64_t t_ms,
                              int32_t offset_minutes) {
  const Config* config = config_in_force(timeline, t_ms);
  if (!config)
    return {};
  const int64_t day_start = wake_day(config->schedule.wake.minutes, t_ms, offset_minutes).start_ms;
  return goals_of_day(*config, day_plan(inputs, {day_start, t_ms}), day_start, offset_minutes);
}

std::optional<Goal> find_today_goal(const ConfigTimeline& timeline, const Inputs& inputs,
                                    int64_t t_ms, int32_t offset_minutes,
                                    std::string_view goal_id) {
  std::vector<Goal> goals = today_goals(timeline, inputs, t_ms, offset_minutes);
  const auto found =
      std::find_if(goals.begin(), goals.end(), [&](const Goal& g) { return g.id == goal_id; });
  if (found == goals.end())
    return std::nullopt;
  // The vector is local, so the goal can be moved out instead of copied.
  return std::move(*found);
}

void write_status_json(const Status& status, std::string& out) {
  json::write(out, status);
}

json::Result<Status> read_status_json(const json::Value& value) {
  return json::from_value<Status>(value);
}

}  // namespace tarnwick_core
