/*
 * Turns the state, the ordered events and a stored meta value into lines of key=value fields. The
 * events are put in order once and a configuration timeline is built from them; the day's status
 * and the configuration in force are then looked up in that timeline for `now_ms`. The line
 * helpers work on the state they are handed and take no lock themselves, so they must be called
 * under the caller's lock. Device ids serve only for comparison here: other devices appear as
 * ages, and goals and members as counts.
 */
#include "core/api/report.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/log/authorization.h"
#include "core/secrets/local_auth.h"
#include "core/api/profile.h"
#include "core/rules/rules.h"
#include "core/base/saturating.h"
#include "core/rules/timeline.h"

namespace tarnwick_core {
namespace {

constexpr int64_t kHourMs = 3'600'000;
constexpr int kProtocolVersion = 2;

std::string_view bool_text(bool value) {
  return value ? "true" : "false";
}

// A null member means this device is not in the member list, which is how a device without a
// profile reports "none".
std::string_view role_text(const Member* member) {
  if (!member)
    return "none";
  switch (member->role) {
    case Role::kOwner:
      return "Owner";
    case Role::kGuardian:
      return "Guardian";
    case Role::kMinor:
      return "Minor";
    case Role::kTrustedContact:
      return "TrustedContact";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a role is added without a name.
  return "none";
}

std::string_view factor_text(AuthFactor factor) {
  switch (factor) {
    case AuthFactor::kPin:
      return "Pin";
    case AuthFactor::kPassword:
      return "Password";
    case AuthFactor::kPattern:
      return "Pattern";
    case AuthFactor::kBiometric:
      return "Biometric";
  }
  return "";
}

// Takes the name from the JSON description of whichever alternative the state holds, so no second
// list of state names has to be kept here.
std::string_view state_tag(const DayState& state) {
  return std::visit([](const auto& s) { return json::Describe<std::decay_t<decltype(s)>>::tag; },
                    state.value);
}

// A meta value read as a signed decimal number; anything unreadable is 0.
int64_t meta_number(Store& store, std::string_view key) {
  const auto value = store.meta_get(key);
  // The first test covers a failed read, the second a key that was never written.
  if (!value || !*value)
    return 0;
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is dropped first.
  std::string_view text = **value;
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be consumed: "12" gives 12, while "12x", an empty value or a number beyond
  // 64 bits gives 0.
  return error == std::errc() && end == text.data() + text.size() ? number : 0;
}

std::string profile_line(CoreState& state) {
  const auto& members = state.log.members;
  // The contact-device test comes first and wins over whatever the member list would say about the
  // profile.
  const std::string_view kind = is_contact_device(state)     ? "contact-channel"
                                : is_family_profile(members) ? "family"
                                                             : "personal";
  return "profile=" + std::string(kind) +
         " role=" + std::string(role_text(find_member(members, state.keys.device_id()))) +
         " members=" + std::to_string(members.size());
}

std::string status_line(const Status& status) {
  return "state=" + std::string(state_tag(status.state)) +
         " needs_plan=" + std::string(bool_text(status.needs_plan)) +
         " free_day=" + std::string(bool_text(status.free_day)) +
         " permits_left=" + std::to_string(status.permits_left) +
         " goals=" + std::to_string(status.goals.size());
}

std::string auth_line(const Config& config) {
  std::string methods;
  // Factors keep their configured order, for example "auth=Pin+Biometric"; an empty list leaves
  // nothing after "auth=".
  for (AuthFactor factor : config.auth.local) {
    if (!methods.empty())
      methods += '+';
    methods += factor_text(factor);
  }
  return "auth=" + methods +
         " contact_required=" + std::string(bool_text(config.auth.contact_required));
}

std::string flags_line(CoreState& state, const std::vector<RuleInput>& inputs, int64_t now_ms) {
  // The lock ends at the stored moment itself, and a missing value reads as 0, which no
  // present-day time is below.
  const bool locked = now_ms < meta_number(state.store, "auth_locked_until");
  const bool reset_pending = build_local_secrets(inputs, now_ms).reset_at_ms.has_value();
  return "locked_attempts=" + std::string(bool_text(locked)) +
         " reset_pending=" + std::string(bool_text(reset_pending)) +
         " time_anchored=" + std::string(bool_text(state.time_anchor.has_value())) +
         " clock_skewed=" + std::string(bool_text(state.clock_skewed)) +
         " gaps=" + std::to_string(state.log.seq_gaps.size());
}

// Whole hours since each other author's last event, sorted as text.
std::string last_seen_line(const CoreState& state, int64_t now_ms) {
  // The keys view the author strings inside the accepted events, so the log must not change while
  // this map lives.
  std::map<std::string_view, int64_t> last_seen;
  for (const auto& [id, event] : state.log.accepted) {
    const auto [entry, added] = last_seen.try_emplace(event.body.author, event.body.at_ms);
    // The accepted events are not walked in order of time, so the latest time per author is kept
    // explicitly.
    if (!added)
      entry->second = std::max(entry->second, event.body.at_ms);
  }
  const std::string self = state.keys.device_id();
  std::vector<std::string> items;
  for (const auto& [author, at_ms] : last_seen) {
    // Hours are rounded down, so 119 minutes give "1h"; an event dated after `now_ms` gives "0h"
    // instead of a negative age.
    if (author != self)
      items.push_back(std::to_string(std::max<int64_t>(sat_sub(now_ms, at_ms), 0) / kHourMs) + "h");
  }
  // Sorting as text puts "10h" before "2h", and the order no longer follows the author ids the map
  // was sorted by.
  std::sort(items.begin(), items.end());
  std::string line = "other_devices_last_seen=[";
  for (size_t i = 0; i < items.size(); ++i)
    line += (i == 0 ? "" : ",") + items[i];
  return line + "]";
}

}  // namespace

std::string diagnostic_report(Core& core, int64_t now_ms, int32_t offset_minutes,
                              const std::vector<std::string>& platform_lines) {
  auto state = core.lock();
  const auto& inputs = events_in_order(state->log);
  const auto timeline =
      build_config_timeline(inputs, is_family_profile(state->log.members), offset_minutes);

  std::vector<std::string> lines{"core=0.1.0 protocol=" + std::to_string(kProtocolVersion),
                                 profile_line(*state)};
  // Without a day status or a configuration in force the matching line is left out, so readers
  // must find lines by their keys and not by position.
  if (const auto status = day_status(timeline, inputs, now_ms, offset_minutes))
    lines.push_back(status_line(*status));
  if (const Config* config = config_in_force(timeline, now_ms))
    lines.push_back(auth_line(*config));
  lines.push_back(flags_line(*state, inputs, now_ms));
  lines.push_back(last_seen_line(*state, now_ms));
  lines.insert(lines.end(), platform_lines.begin(), platform_lines.end());

  std::string report;
  for (size_t i = 0; i < lines.size(); ++i)
    report += (i == 0 ? "" : "\n") + lines[i];
  return report;
}

}  // namespace tarnwick_core
