// The commands that read and drive the day. Each takes the core lock for
// its whole work, rebuilds the configuration timeline and the day's status
// from the log at the trusted now `t_ms` and the UTC offset, checks its
// refusals in a fixed order, and changes the day only by appending signed
// events of this device. A refused command appends nothing.
//
// The enforcement loop asks handle_day_rules on every tick.
#ifndef TARNWICK_CORE_API_DAY_COMMANDS_H_
#define TARNWICK_CORE_API_DAY_COMMANDS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/records/config.h"
#include "core/rules/rules.h"
#include "core/state/core.h"

namespace tarnwick_core {

// The day's status; none while no configuration is in force (no profile).
std::optional<Status> handle_status(Core& core, int64_t t_ms, int32_t offset_minutes);

// A copy of the configuration in force; none while there is none.
std::optional<Config> handle_active_config(Core& core, int64_t t_ms, int32_t offset_minutes);

// The day's status and the configuration in force at one moment, from one
// timeline built under one holding of the lock: what the enforcement loop
// needs each tick. Both are none while no configuration is in force.
struct DayRules {
  std::optional<Status> status;
  std::optional<Config> config;
};
DayRules handle_day_rules(Core& core, int64_t t_ms, int32_t offset_minutes);

// Today's goals; empty while no configuration is in force.
std::vector<Goal> handle_today_goals(Core& core, int64_t t_ms, int32_t offset_minutes);

// Appends the new configuration and returns the moment from which it
// applies: at once when stricter (or on a guardian's device), at the next
// wake when laxer, a week later when it only switches the trusted-contact
// requirement off. Laxer changes need a valid local authorization.
CoreResult<int64_t> handle_set_config(Core& core, int64_t t_ms, int32_t offset_minutes,
                                      Config config);

// Stores today's plan, normalised (trimmed titles, every weekday).
CoreResult<void> handle_plan_day(Core& core, int64_t t_ms, int32_t offset_minutes,
                                 std::vector<Goal> goals);

CoreResult<void> handle_start_pass(Core& core, int64_t t_ms, int32_t offset_minutes);
CoreResult<void> handle_start_focus(Core& core, int64_t t_ms, int32_t offset_minutes,
                                    std::string_view goal_id);
// Ends the focus session; also completes its goal when the session brought
// its focus minutes to the goal's target.
CoreResult<void> handle_end_focus(Core& core, int64_t t_ms, int32_t offset_minutes);
// Records a completion; the score is stored capped at 100.
CoreResult<void> handle_complete_goal(Core& core, int64_t t_ms, int32_t offset_minutes,
                                      std::string_view goal_id, GoalMethod method, uint8_t score,
                                      uint16_t minutes);
CoreResult<void> handle_emergency(Core& core, int64_t t_ms, int32_t offset_minutes);

// The longest pass and cooldown in minutes that a refusal can report.
inline constexpr int64_t kMaxCooldownMinutes = 65'535;

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_API_DAY_COMMANDS_H_
