// When each author of the log was last heard of, and its longest silence of
// the last seven days: what the devices view shows and what the sync round
// judges silent devices by.
#ifndef TARNWICK_CORE_LOG_DEVICE_ACTIVITY_H_
#define TARNWICK_CORE_LOG_DEVICE_ACTIVITY_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/log/event_log.h"

namespace tarnwick_core {

// How far back alerts and activity gaps look.
inline constexpr int64_t kFamilyWindowMs = 604'800'000;

struct DeviceActivity {
  int64_t last_seen_ms = 0;
  int64_t longest_gap_ms = 0;
  bool operator==(const DeviceActivity&) const = default;
};

// By author id, for every author with an event in the log. The caller holds
// the state lock.
std::map<std::string, DeviceActivity, std::less<>> devices_seen_stats(const EventLog& log,
                                                                      int64_t now);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_DEVICE_ACTIVITY_H_
