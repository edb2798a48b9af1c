// Which configuration is in force at any moment.
//
// The rules are never stored as one current configuration: every change is a
// `config_changed` event, and each caller rebuilds, from the whole ordered
// log, a timeline of configurations with the moment from which each applies.
// The rebuild keeps the system's promise: a stricter configuration applies at
// once; a laxer one waits for the next wake; while a trusted contact must
// approve, a laxer one applies only with that contact's matching approval,
// and switching the requirement off waits seven days; in a family profile
// only a guardian relaxes the rules.
//
// Everything here is a pure function of its arguments; any thread may call
// it. The rule inputs must be in the order `events_in_order` gives them.
#ifndef TARNWICK_CORE_RULES_TIMELINE_H_
#define TARNWICK_CORE_RULES_TIMELINE_H_

#include <cstdint>
#include <vector>

#include "core/records/config.h"
#include "core/log/event_log.h"
#include "core/records/members.h"

namespace tarnwick_core {

// How long a contact must have served, how early an approval may come before
// the change it approves, and how long switching the requirement off waits.
constexpr int64_t kWeekMs = 604'800'000;
// How late an approval may come after the change it approves.
constexpr int64_t kApprovalLateMs = 3'600'000;

// True when `minute` (0 to 1,439 of the local day) lies in the schedule's
// sleep window: from bedtime up to wake, wrapping past midnight when bedtime
// is later than wake; empty when the two are equal.
bool in_sleep_window(const Schedule& schedule, int64_t minute);

// True when the sleep window of `candidate` (bedtime up to wake, wrapping
// past midnight) holds every minute of the sleep window of `base`. An empty
// window (wake equal to bedtime) is covered by anything and covers only an
// empty one.
bool sleep_window_covers(const Schedule& candidate, const Schedule& base);

// True when some goal of `new_goals` keeps `old_goal`: same id and kind,
// targets no lower, at least its weekdays, and no method, app or site that
// `old_goal` lacks. The title does not count.
bool goal_is_kept(const Goal& old_goal, const std::vector<Goal>& new_goals);

// True when `candidate` is at least as strict as `base` in every respect; an
// equal configuration counts as stricter. Lists compare as sets of exact
// texts.
bool config_is_stricter(const Config& candidate, const Config& base);

// A configuration and the moment from which it applies.
struct TimelineEntry {
  int64_t start_ms = 0;
  Config config;

  bool operator==(const TimelineEntry&) const = default;
};

// Entries in ascending `start_ms`; several may share a start.
using ConfigTimeline = std::vector<TimelineEntry>;

// A profile is a family profile when one of its members is a guardian.
bool is_family_profile(const std::vector<Member>& members);

// Rebuilds the timeline from every `config_changed`, `contact_approval` and
// `members_changed` input. Changes that break a rule are left out without a
// message, so this cannot fail.
ConfigTimeline build_config_timeline(const std::vector<RuleInput>& inputs, bool family_profile,
                                     int32_t offset_minutes);

// True when `candidate` is at least as strict as the configuration in force
// at `t_ms` (the first entry when none is yet) and as every later entry: the
// test that a change from a minor's device must pass.
bool stricter_than_in_force_and_later(const Config& candidate, const ConfigTimeline& timeline,
                                      int64_t t_ms);

// The configuration in force at `t_ms`: that of the last entry starting at
// or before it; null when none does. The pointer is into `timeline`.
const Config* config_in_force(const ConfigTimeline& timeline, int64_t t_ms);

// When the first configuration came into force. Only for a timeline with an
// entry, as one is whenever a configuration is in force.
int64_t rules_start(const ConfigTimeline& timeline);

// The start of the day after the one that holds `t_ms` under `config`'s wake
// time.
int64_t next_wake_after(const Config& config, int64_t t_ms, int32_t offset_minutes);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_RULES_TIMELINE_H_
