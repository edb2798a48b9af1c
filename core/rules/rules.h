// The status of the day at one moment, and the goals of the day.
//
// Nothing of the day is stored: every call computes it afresh from the
// configuration timeline (core/timeline.h) and the ordered rule inputs, for
// a trusted now `t_ms` and the local UTC offset in minutes. The day begins at
// the latest local wake time at or before the moment and lasts 24 hours;
// "today" is every input from the day's start to `t_ms`, both included.
//
// Everything here is a pure function of its arguments, safe from any thread.
// The rule inputs must be in the order `events_in_order` gives them (by
// `at_ms` first). Results are fresh values owned by the caller.
#ifndef TARNWICK_CORE_RULES_RULES_H_
#define TARNWICK_CORE_RULES_RULES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/records/config.h"
#include "core/log/event_log.h"
#include "core/records/events.h"
#include "core/json/json.h"
#include "core/rules/timeline.h"

namespace tarnwick_core {

// What the PC may do now; tagged by "state".
struct DayState {
  // Inside the sleep window.
  struct Sleep {
    bool operator==(const Sleep&) const = default;
  };
  // Awake, key goals open, and no pass, focus or emergency.
  struct Locked {
    bool operator==(const Locked&) const = default;
  };
  struct Pass {
    int64_t until_ms;
    bool operator==(const Pass&) const = default;
  };
  // A focus session on `goal_id`; `apps` and `sites` are what it allows.
  struct Focus {
    std::string goal_id;
    std::vector<std::string> apps;
    std::vector<std::string> sites;
    bool operator==(const Focus&) const = default;
  };
  // A free day, or every key goal of the day is done.
  struct Free {
    bool operator==(const Free&) const = default;
  };
  struct Emergency {
    int64_t until_ms;
    bool operator==(const Emergency&) const = default;
  };

  std::variant<Sleep, Locked, Pass, Focus, Free, Emergency> value;
  bool operator==(const DayState&) const = default;
};

// One goal of the day and how far it has come. A goal is completed by its
// count alone; focus minutes are reported, not tested.
struct GoalProgress {
  std::string goal_id;
  std::string title;
  GoalKind kind = GoalKind::kKey;
  uint8_t done_count = 0;       // completions today, capped at 255
  uint8_t target_count = 0;     // the goal's, raised to 1 when it is 0
  uint16_t focus_minutes = 0;   // capped at 65,535
  uint16_t target_minutes = 0;  // the goal's
  bool completed = false;       // done_count >= target_count
  bool operator==(const GoalProgress&) const = default;
};

// The day at one moment.
struct Status {
  DayState state;
  uint8_t permits_left = 0;  // capped at 255
  int64_t day_start_ms = 0;
  int64_t next_wake_ms = 0;            // day_start_ms + 24 h
  std::optional<int64_t> sleep_at_ms;  // none on the eve of a free day
  bool free_day = false;
  bool needs_plan = false;          // not free and no plan set today
  std::vector<GoalProgress> goals;  // today's goals in list order
  bool operator==(const Status&) const = default;
};

// The day's status at `t_ms`; none when no configuration is in force then.
std::optional<Status> day_status(const ConfigTimeline& timeline,
                                 const std::vector<RuleInput>& inputs, int64_t t_ms,
                                 int32_t offset_minutes);

// Builds the timeline from the whole log (a family profile when a member is
// a guardian) and returns `day_status` of it. The caller holds the core lock.
std::optional<Status> current_status(const EventLog& log, int64_t t_ms, int32_t offset_minutes);

// Today's goals: the configuration's goals for the weekday, as today's plan
// tightened them, then the plan's own. Empty when no configuration is in
// force or today is a free weekday.
std::vector<Goal> today_goals(const ConfigTimeline& timeline, const std::vector<RuleInput>& inputs,
                              int64_t t_ms, int32_t offset_minutes);

// The goal of today's list with `goal_id`, if any.
std::optional<Goal> find_today_goal(const ConfigTimeline& timeline,
                                    const std::vector<RuleInput>& inputs, int64_t t_ms,
                                    int32_t offset_minutes, std::string_view goal_id);

// The day computations, each over the inputs whose `at_ms` lies in a closed
// range: today is {day start, now}; an earlier day runs from its start to
// 1 ms before the next day's start.
struct DayRange {
  int64_t first_ms = 0;
  int64_t last_ms = 0;
};

// The range of the whole day that starts at `day_start_ms`.
DayRange whole_day(int64_t day_start_ms);

// The offline grants of the range: repeated request codes skipped, at most
// three taken.
std::vector<OfflineAsk> local_grants_of_day(const std::vector<RuleInput>& inputs, DayRange range);

// The minutes of each extra pass granted in the range: the guardian's
// `grant_permit` events in order, then the offline extra-permit grants.
std::vector<uint16_t> permit_grants_of_day(const std::vector<RuleInput>& inputs, DayRange range);

// The plan of the range: its first `day_planned`, replaced by each later one
// that keeps every goal of the plan so far. None when nothing was planned.
std::optional<std::vector<Goal>> day_plan(const std::vector<RuleInput>& inputs, DayRange range);

// The goals of the day starting at `day_start_ms` under `config` and `plan`.
std::vector<Goal> goals_of_day(const Config& config, const std::optional<std::vector<Goal>>& plan,
                               int64_t day_start_ms, int32_t offset_minutes);

// The completions and focus time of `goal` within the range; a session still
// open at the range's end counts up to its last millisecond.
GoalProgress goal_progress(const Goal& goal, const std::vector<RuleInput>& inputs, DayRange range);

// The passes lost on the day starting at `day_start_ms`: the emergencies of
// the day before times the emergency penalty, plus, with the habit penalty,
// the habits left undone the day before unless it was a rest day. Capped at
// 255. `config` is the configuration in force now, also for earlier days.
// A day before that ended before `rules_start_ms`, when the first
// configuration came into force, costs nothing: nobody had rules to keep.
uint8_t day_penalty(const Config& config, const std::vector<RuleInput>& inputs,
                    int64_t day_start_ms, int64_t rules_start_ms, int32_t offset_minutes);

// The `pass_started` events of the range.
int64_t passes_of_day(const std::vector<RuleInput>& inputs, DayRange range);

// The last `pass_started` of the range, if any.
std::optional<RuleInput> last_pass_of_day(const std::vector<RuleInput>& inputs, DayRange range);

// Writers and readers of the status records' JSON forms.
void write_status_json(const Status& status, std::string& out);
json::Result<Status> read_status_json(const json::Value& value);

}  // namespace tarnwick_core

namespace tarnwick_core::json {

template <>
struct Describe<DayState> {
  static constexpr std::string_view name = "DayState";
  static constexpr std::string_view tag_key = "state";
};
template <>
struct Describe<DayState::Sleep> {
  static constexpr std::string_view name = "DayState::Sleep";
  static constexpr std::string_view tag = "sleep";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<DayState::Locked> {
  static constexpr std::string_view name = "DayState::Locked";
  static constexpr std::string_view tag = "locked";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<DayState::Pass> {
  static constexpr std::string_view name = "DayState::Pass";
  static constexpr std::string_view tag = "pass";
  static constexpr auto fields = std::tuple{required("until_ms", &DayState::Pass::until_ms)};
};
template <>
struct Describe<DayState::Focus> {
  static constexpr std::string_view name = "DayState::Focus";
  static constexpr std::string_view tag = "focus";
  static constexpr auto fields = std::tuple{required("goal_id", &DayState::Focus::goal_id),
                                            required("apps", &DayState::Focus::apps),
                                            required("sites", &DayState::Focus::sites)};
};
template <>
struct Describe<DayState::Free> {
  static constexpr std::string_view name = "DayState::Free";
  static constexpr std::string_view tag = "free";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Describe<DayState::Emergency> {
  static constexpr std::string_view name = "DayState::Emergency";
  static constexpr std::string_view tag = "emergency";
  static constexpr auto fields = std::tuple{required("until_ms", &DayState::Emergency::until_ms)};
};

template <>
struct Describe<GoalProgress> {
  static constexpr std::string_view name = "GoalProgress";
  static constexpr auto fields = std::tuple{
      required("goal_id", &GoalProgress::goal_id),
      required("title", &GoalProgress::title),
      required("kind", &GoalProgress::kind),
      required("done_count", &GoalProgress::done_count),
      required("target_count", &GoalProgress::target_count),
      required("focus_minutes", &GoalProgress::focus_minutes),
      required("target_minutes", &GoalProgress::target_minutes),
      required("completed", &GoalProgress::completed),
  };
};

template <>
struct Describe<Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{
      required("state", &Status::state),
      required("permits_left", &Status::permits_left),
      required("day_start_ms", &Status::day_start_ms),
      required("next_wake_ms", &Status::next_wake_ms),
      nullable("sleep_at_ms", &Status::sleep_at_ms),
      required("free_day", &Status::free_day),
      required("needs_plan", &Status::needs_plan),
      required("goals", &Status::goals),
  };
};

}  // namespace tarnwick_core::json

#endif  // TARNWICK_CORE_RULES_RULES_H_
