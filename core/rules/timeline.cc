/*
 * Decides whether one configuration is at least as strict as another, and replays a log of inputs
 * into a timeline of which configuration applies from when. A builder takes the inputs in order:
 * member lists set who may approve, approvals wait in a queue, and each change is compared with
 * what is in force at its time to get a start or be dropped. Accepted changes go into a list
 * sorted by start, which the lookup functions search by bisection. The builder uses those same
 * lookups on its unfinished timeline, so the result depends on the order of the inputs.
 */
#include "core/rules/timeline.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "core/rules/clock.h"
#include "core/records/events.h"
#include "core/base/saturating.h"

namespace tarnwick_core {
namespace {

// Weekday masks use bits 0 (Monday) to 6 (Sunday); bit 7 means nothing.
constexpr uint8_t kWeekdayBits = 0x7f;

// Matches by plain equality, so strings that differ only in case are different entries.
template <class T>
bool contains(const std::vector<T>& list, const T& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Every entry of `subset` is in `superset` (order and repetitions aside).
template <class T>
bool all_in(const std::vector<T>& subset, const std::vector<T>& superset) {
  // An empty subset passes whatever the superset holds.
  return std::all_of(subset.begin(), subset.end(),
                     [&](const T& item) { return contains(superset, item); });
}

// Every weekday set in `inner` is also set in `outer`. With inner 96 and outer 32, bit 6 is left
// over and the answer is false; with inner 160 only bit 7 is left, which the mask removes, so it
// is true.
bool mask_within(uint8_t inner, uint8_t outer) {
  return (inner & ~outer & kWeekdayBits) == 0;
}

// Targets may rise and weekdays may be added, while methods, apps and sites may only shrink, which
// is why the old goal comes first in mask_within but second in all_in. The title is not compared,
// so it can change freely.
bool goal_keeps(const Goal& old_goal, const Goal& goal) {
  return goal.id == old_goal.id && goal.kind == old_goal.kind &&
         goal.target_minutes >= old_goal.target_minutes &&
         goal.target_count >= old_goal.target_count &&
         mask_within(old_goal.weekdays, goal.weekdays) && all_in(goal.methods, old_goal.methods) &&
         all_in(goal.apps, old_goal.apps) && all_in(goal.sites, old_goal.sites);
}

// A goal may only bring apps and sites that the base already allowed in some
// focus session.
bool goal_extras_allowed(const Goal& goal, const Config& base) {
  // Looks at focus_apps and the apps of all base goals together. Being listed in essential_apps
  // alone is not enough.
  const auto app_allowed = [&](const std::string& app) {
    return contains(base.focus_apps, app) ||
           std::any_of(base.goals.begin(), base.goals.end(),
                       [&](const Goal& g) { return contains(g.apps, app); });
  };
  const auto site_allowed = [&](const std::string& site) {
    return contains(base.web_allowlist, site) ||
           std::any_of(base.goals.begin(), base.goals.end(),
                       [&](const Goal& g) { return contains(g.sites, site); });
  };
  return std::all_of(goal.apps.begin(), goal.apps.end(), app_allowed) &&
         std::all_of(goal.sites.begin(), goal.sites.end(), site_allowed);
}

// A trusted contact's approval of one configuration, waiting for the change
// it lets through.
struct PendingApproval {
  // Matched against the device ids in the member list when a change asks for the approval.
  std::string approver;
  std::string config_hash;
  // When the contact decided, taken from the decision itself and not from the input that carried
  // it.
  int64_t at_ms = 0;
  EffectiveWhen effective = EffectiveWhen::kNow;
};

// Since when a trusted contact has been listed, and whether it joined while
// no approval was required.
struct Seniority {
  // Time of the member list in which the contact first appeared, kept for as long as it stays
  // listed without a break.
  int64_t since_ms = 0;
  bool added_freely = false;
};

// The working state of one rebuild.
class TimelineBuilder {
 public:
  TimelineBuilder(bool family_profile, int32_t offset_minutes)
      : family_profile_(family_profile), offset_minutes_(offset_minutes) {}

  // Input kinds other than these three pass through without effect on the timeline.
  void apply(const RuleInput& input) {
    std::visit(
        [&](const auto& kind) {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (std::is_same_v<Kind, EventKind::ConfigChanged>) {
            config_changed(kind, input.at_ms, input.by_guardian);
          } else if constexpr (std::is_same_v<Kind, EventKind::ContactApproval>) {
            contact_approval(kind);
          } else if constexpr (std::is_same_v<Kind, EventKind::MembersChanged>) {
            members_changed(kind, input.at_ms);
          }
        },
        input.kind.value);
  }

  // Moves the timeline out, so this is the last call on a builder.
  ConfigTimeline take() { return std::move(timeline_); }

 private:
  // Picks the rule by who made the change. The guardian test comes first, so a guardian's change
  // is never compared for strictness. An empty start means the change is dropped for good; it is
  // not retried when an approval arrives later.
  void config_changed(const EventKind::ConfigChanged& change, int64_t at_ms, bool by_guardian) {
    const std::optional<int64_t> start = by_guardian ? std::max(at_ms, change.effective_from_ms)
                                         : family_profile_ ? minor_start(change.config, at_ms)
                                                           : personal_start(change, at_ms);
    if (start)
      insert(*start, change.config);
  }

  // Outside a guardian's hands a family profile's rules only tighten.
  std::optional<int64_t> minor_start(const Config& config, int64_t at_ms) const {
    // Later entries count too, because insert() will remove them: a change stricter than today's
    // rules but laxer than tomorrow's would otherwise loosen tomorrow.
    if (!stricter_than_in_force_and_later(config, timeline_, at_ms))
      return std::nullopt;
    return at_ms;
  }

  std::optional<int64_t> personal_start(const EventKind::ConfigChanged& change, int64_t at_ms) {
    // Points into timeline_, so the timeline must stay untouched until the start is settled;
    // config_changed inserts only after this method has returned.
    const Config* in_force = config_in_force(timeline_, at_ms);
    if (!in_force)
      return std::max(at_ms, change.effective_from_ms);
    // An equal configuration counts as stricter and needs neither a wait nor an approval.
    const bool stricter = config_is_stricter(change.config, *in_force);
    if (stricter)
      return std::max(at_ms, change.effective_from_ms);
    if (!in_force->auth.contact_required) {
      // Uses the wake time of the rules in force, not of the new ones, so a change cannot bring
      // its own start forward by moving the wake time. Made on Monday 15:00 with wake at 390, it
      // starts on Tuesday 06:30 or at its own later time.
      return std::max(next_wake_after(*in_force, at_ms, offset_minutes_), change.effective_from_ms);
    }
    return approved_start(change, *in_force, at_ms);
  }

  // A laxer change under a contact's supervision.
  std::optional<int64_t> approved_start(const EventKind::ConfigChanged& change,
                                        const Config& in_force, int64_t at_ms) {
    // The approval is used up here, even if a later change cancels the entry it leads to.
    if (const auto approval = take_approval(config_hash(change.config), at_ms)) {
      const int64_t start = approval->effective == EffectiveWhen::kNow
                                ? at_ms
                                : next_wake_after(in_force, at_ms, offset_minutes_);
      return std::max(start, change.effective_from_ms);
    }
    // The change stays under supervision and is laxer, so without an approval there is no way
    // through.
    if (change.config.auth.contact_required)
      return std::nullopt;
    // Without an approval only switching the requirement off may pass, and
    // only a week later.
    Config kept_on = change.config;
    // Putting the requirement back on takes that one difference out of the comparison. If the copy
    // is still laxer than the rules in force, the change relaxes something else as well and is
    // dropped.
    kept_on.auth.contact_required = true;
    if (!config_is_stricter(kept_on, in_force))
      return std::nullopt;
    // The saturating sum keeps a time near the end of the int64_t range from overflowing.
    return std::max(sat_add(at_ms, kWeekMs), change.effective_from_ms);
  }

  // Removes and returns the first pending approval that lets this change
  // through: the same configuration, approved no more than a week before
  // and an hour after, by a contact still listed who had served a week or
  // joined while no approval was required.
  std::optional<PendingApproval> take_approval(const std::string& hash, int64_t at_ms) {
    const int64_t earliest = sat_sub(at_ms, kWeekMs);
    const int64_t latest = sat_add(at_ms, kApprovalLateMs);
    const auto qualifies = [&](const PendingApproval& approval) {
      // Both ends of the window are included. The hash ties the approval to one exact
      // configuration, so an edit made after the contact agreed needs a new decision.
      if (approval.config_hash != hash || approval.at_ms < earliest || approval.at_ms > latest)
        return false;
      // Looked up when the change arrives, so a contact removed in the meantime no longer counts.
      // The week served is measured up to the decision, though, not up to the change.
      const auto contact = seniority_.find(approval.approver);
      return contact != seniority_.end() &&
             (contact->second.added_freely ||
              sat_sub(approval.at_ms, contact->second.since_ms) >= kWeekMs);
    };
    // Approvals that do not qualify stay in the queue for other changes.
    const auto found = std::find_if(pending_.begin(), pending_.end(), qualifies);
    if (found == pending_.end())
      return std::nullopt;
    // Moved out first, because erase() invalidates the iterator.
    PendingApproval approval = std::move(*found);
    pending_.erase(found);
    return approval;
  }

  // A change supersedes whatever was scheduled after its start.
  void insert(int64_t start_ms, const Config& config) {
    // Keeps start_ms in ascending order, which the binary searches rely on. With entries at Monday
    // 00:00 and Tuesday 06:30, inserting Monday 16:00 removes Tuesday's. An entry with the same
    // start stays, but the new one behind it is the one found.
    while (!timeline_.empty() && timeline_.back().start_ms > start_ms)
      timeline_.pop_back();
    timeline_.push_back({start_ms, config});
  }

  void contact_approval(const EventKind::ContactApproval& approval) {
    const auto event = read_signed_event_json(approval.decision);
    if (!event)
      return;
    const auto* decision = std::get_if<EventKind::Decision>(&event->body.kind.value);
    // Only a positive decision that names both a configuration and when it takes effect is queued.
    // Whether its author is a listed contact is left to take_approval.
    if (!decision || !decision->approved || !decision->config_hash || !decision->effective)
      return;
    pending_.push_back(
        {event->body.author, *decision->config_hash, event->body.at_ms, *decision->effective});
  }

  // Each event carries the full member list, so the map is built anew and contacts missing from it
  // lose their seniority.
  void members_changed(const EventKind::MembersChanged& change, int64_t at_ms) {
    const Config* in_force = config_in_force(timeline_, at_ms);
    // Before the first rules take effect nothing requires an approval, so contacts listed then
    // also count as joined freely.
    const bool free_to_join = !in_force || !in_force->auth.contact_required;
    std::map<std::string, Seniority, std::less<>> contacts;
    for (const Member& member : change.members) {
      if (member.role != Role::kTrustedContact || contacts.count(member.device_id) != 0)
        continue;
      // A known contact keeps its first date and its free standing, even if the requirement has
      // been switched on since. Someone who left and came back is no longer known and starts over.
      const auto known = seniority_.find(member.device_id);
      contacts[member.device_id] =
          known != seniority_.end() ? known->second : Seniority{at_ms, free_to_join};
    }
    seniority_ = std::move(contacts);
  }

  const bool family_profile_;
  const int32_t offset_minutes_;
  // Sorted by start_ms; entries may still lie in the future of the input being applied.
  ConfigTimeline timeline_;
  // In order of arrival, which decides the one used when several qualify.
  std::vector<PendingApproval> pending_;
  std::map<std::string, Seniority, std::less<>> seniority_;
};

}  // namespace

// Bedtime is inside the window and wake is outside. A bedtime after wake runs past midnight: with
// 1350 and 390, minutes 1350 to 1439 and 0 to 389 are inside. Equal times give an empty window.
bool in_sleep_window(const Schedule& schedule, int64_t minute) {
  const int64_t bedtime = schedule.bedtime.minutes;
  const int64_t wake = schedule.wake.minutes;
  if (bedtime <= wake)
    return bedtime <= minute && minute < wake;
  return minute >= bedtime || minute < wake;
}

// Testing each minute of the day avoids separate cases for windows that cross midnight, and values
// beyond a day only count for the minutes they touch.
bool sleep_window_covers(const Schedule& candidate, const Schedule& base) {
  for (int64_t minute = 0; minute < kMinutesPerDay; ++minute) {
    if (in_sleep_window(base, minute) && !in_sleep_window(candidate, minute))
      return false;
  }
  return true;
}

// A single new goal must meet all conditions; two goals that each meet some of them do not add up.
bool goal_is_kept(const Goal& old_goal, const std::vector<Goal>& new_goals) {
  return std::any_of(new_goals.begin(), new_goals.end(),
                     [&](const Goal& goal) { return goal_keeps(old_goal, goal); });
}

// True when no setting is laxer, so equal configurations pass, and one relaxation outweighs any
// number of tightenings: 2 permits instead of 3 with 11 minutes instead of 10 is not stricter.
// Lists of what is allowed may only shrink, whereas local auth factors may only grow, hence the
// swapped arguments there. A setting not compared here can be changed at once under any rules.
bool config_is_stricter(const Config& candidate, const Config& base) {
  return candidate.permits_per_day <= base.permits_per_day &&
         candidate.permit_minutes <= base.permit_minutes &&
         candidate.permit_cooldown_minutes >= base.permit_cooldown_minutes &&
         candidate.emergency_minutes <= base.emergency_minutes &&
         candidate.emergency_penalty >= base.emergency_penalty &&
         !(base.habit_penalty && !candidate.habit_penalty) &&
         mask_within(candidate.free_days, base.free_days) &&
         sleep_window_covers(candidate.schedule, base.schedule) &&
         std::all_of(base.goals.begin(), base.goals.end(),
                     [&](const Goal& goal) { return goal_is_kept(goal, candidate.goals); }) &&
         std::all_of(candidate.goals.begin(), candidate.goals.end(),
                     [&](const Goal& goal) { return goal_extras_allowed(goal, base); }) &&
         all_in(candidate.essential_apps, base.essential_apps) &&
         all_in(candidate.focus_apps, base.focus_apps) &&
         all_in(candidate.web_allowlist, base.web_allowlist) &&
         candidate.weekly_bonus_permits <= base.weekly_bonus_permits &&
         all_in(base.auth.local, candidate.auth.local) &&
         !(base.auth.contact_required && !candidate.auth.contact_required);
}

bool is_family_profile(const std::vector<Member>& members) {
  return std::any_of(members.begin(), members.end(),
                     [](const Member& member) { return member.role == Role::kGuardian; });
}

// Inputs are applied as given, without sorting, so the caller must supply them in log order.
ConfigTimeline build_config_timeline(const std::vector<RuleInput>& inputs, bool family_profile,
                                     int32_t offset_minutes) {
  TimelineBuilder builder(family_profile, offset_minutes);
  for (const RuleInput& input : inputs)
    builder.apply(input);
  return builder.take();
}

// Compares the candidate with the entry in force at `t_ms` and all that follow. On an empty
// timeline there is nothing to be laxer than, and the answer is true.
bool stricter_than_in_force_and_later(const Config& candidate, const ConfigTimeline& timeline,
                                      int64_t t_ms) {
  auto first =
      std::upper_bound(timeline.begin(), timeline.end(), t_ms,
                       [](int64_t t, const TimelineEntry& entry) { return t < entry.start_ms; });
  // The search ends at the first entry starting after `t_ms`; one step back is the entry in force.
  // Before the first start there is none, and only the future entries are checked.
  if (first != timeline.begin())
    --first;
  return std::all_of(first, timeline.end(), [&](const TimelineEntry& entry) {
    return config_is_stricter(candidate, entry.config);
  });
}

// The returned pointer refers into `timeline` and lasts only as long as that is unchanged. It is
// null before the first start.
const Config* config_in_force(const ConfigTimeline& timeline, int64_t t_ms) {
  // An entry starting exactly at `t_ms` is already in force, and among equal starts the last one
  // is taken.
  const auto after =
      std::upper_bound(timeline.begin(), timeline.end(), t_ms,
                       [](int64_t t, const TimelineEntry& entry) { return t < entry.start_ms; });
  if (after == timeline.begin())
    return nullptr;
  return &std::prev(after)->config;
}

// Needs a timeline with at least one entry.
int64_t rules_start(const ConfigTimeline& timeline) {
  return timeline.front().start_ms;
}

int64_t next_wake_after(const Config& config, int64_t t_ms, int32_t offset_minutes) {
  return wake_day(config.schedule.wake.minutes, t_ms, offset_minutes).next_ms;
}

}  // namespace tarnwick_core
