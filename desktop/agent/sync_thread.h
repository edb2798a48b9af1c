#pragma once

// The sync thread: it runs one peer sync round after another on the core,
// records when a round completed an exchange with at least one peer, and
// between rounds waits on the sync wake channel, 3 s while the device
// belongs to no profile and 30 s once it does. A wake message ends the wait
// at once. It tests the shutdown flag before every round.

#include <atomic>
#include <chrono>

#include "desktop/agent/sync_wake.h"
#include "platform/clock.h"

namespace tarnwick_agent {

class ServiceCore;        // service.h
class SharedAgentStatus;  // agent_status.h

inline constexpr std::chrono::seconds kSyncWaitWithoutProfile{3};
inline constexpr std::chrono::seconds kSyncWaitWithProfile{30};

// Returns once it finds `shutdown` set. A failed round is logged at debug
// level as "sync failed (retrying)".
void sync_thread(ServiceCore& core, SharedAgentStatus& status, const std::atomic<bool>& shutdown,
                 SyncWakeReceiver wake, const tarnwick_platform::Clock& clock);

}  // namespace tarnwick_agent
