/*
 * Reduces the times the log keeps for each author to a last-seen time and a longest gap, without
 * walking the accepted events.
 */
#include "core/log/device_activity.h"

#include "core/base/saturating.h"

namespace tarnwick_core {

std::map<std::string, DeviceActivity, std::less<>> devices_seen_stats(const EventLog& log,
                                                                      int64_t now) {
  const int64_t from = sat_sub(now, kFamilyWindowMs);
  std::map<std::string, DeviceActivity, std::less<>> stats;
  // latest() takes no window bounds, unlike the gap beside it.
  for (const auto& [author, times] : log.author_times)
    stats.emplace(author, DeviceActivity{times.latest(), times.longest_gap_within(from, now)});
  return stats;
}

}  // namespace tarnwick_core
