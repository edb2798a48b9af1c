#include "core/log/device_activity.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/base/saturating.h"

namespace tarnwick_core {

namespace {

// The longest time between consecutive values of `times` (ascending) that
// lie within [from, to].
int64_t longest_gap_within(const std::vector<int64_t>& times, int64_t from, int64_t to) {
  int64_t longest = 0;
  std::optional<int64_t> previous;
  for (int64_t at : times) {
    if (at < from || at > to)
      continue;
    if (previous)
      longest = std::max(longest, sat_sub(at, *previous));
    previous = at;
  }
  return longest;
}

}  // namespace

std::map<std::string, DeviceActivity, std::less<>> devices_seen_stats(const EventLog& log,
                                                                      int64_t now) {
  std::map<std::string, std::vector<int64_t>, std::less<>> times_by_author;
  for (const AcceptedEvent* entry : accepted_in_order(log))
    times_by_author[entry->second.body.author].push_back(entry->second.body.at_ms);
  const int64_t from = sat_sub(now, kFamilyWindowMs);
  std::map<std::string, DeviceActivity, std::less<>> stats;
  for (const auto& [author, times] : times_by_author)
    stats[author] = {times.back(), longest_gap_within(times, from, now)};
  return stats;
}

}  // namespace tarnwick_core
