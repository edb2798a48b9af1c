#pragma once

// The LAN thread: announces this device over mDNS under its daily discovery
// tag and browses for the announcements of the profile's other devices,
// storing each member's address where the sync round finds it and waking the
// sync thread.
//
// `LanDiscovery` is one pass of the thread at a time, so tests drive it with
// an in-memory responder; `lan_discovery_thread` is the thread itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "desktop/agent/service.h"
#include "desktop/agent/sync_wake.h"
#include "platform/clock.h"
#include "platform/mdns.h"

namespace tarnwick_agent {

// How long a pass waits for a browse result.
inline constexpr std::chrono::milliseconds kDiscoveryPass{30'000};

class LanDiscovery {
 public:
  // Borrows `core` and `mdns` (which must be browsing already) for its
  // life; without `wake` a match wakes nobody.
  LanDiscovery(DiscoveryCore& core, tarnwick_platform::Mdns& mdns,
               std::optional<SyncWakeSender> wake);

  // One pass at `now_ms`: the announcement follows the day's tag, then one
  // browse result, waited for at most `wait`, is taken.
  void pass(int64_t now_ms, std::chrono::milliseconds wait);

 private:
  void follow_tag(int64_t now_ms);
  void take(const tarnwick_platform::MdnsResult& result, int64_t now_ms);

  DiscoveryCore& core_;
  tarnwick_platform::Mdns& mdns_;
  std::optional<SyncWakeSender> wake_;
  std::optional<std::string> announced_;
};

// The thread's body: starts the responder and the browse (each failure is
// logged and ends the thread), then runs passes until `shutdown` is set.
void lan_discovery_thread(ServiceCore& core, const tarnwick_platform::Clock& clock,
                          const MdnsStarter& start_mdns, const std::atomic<bool>& shutdown,
                          std::optional<SyncWakeSender> wake);

}  // namespace tarnwick_agent
