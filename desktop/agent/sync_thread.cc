/*
 * Alternates a peer sync round on the core with a wait on the wake channel, for as long as the
 * stop flag is clear. A stop set during a wait is noticed only when that wait ends.
 */
#include "desktop/agent/sync_thread.h"

#include "desktop/agent/agent_status.h"
#include "desktop/agent/logger.h"
#include "desktop/agent/service.h"

namespace tarnwick_agent {

namespace {
constexpr char kTarget[] = "tarnwick_agent::common";
}  // namespace

void sync_thread(ServiceCore& core, SharedAgentStatus& status, const std::atomic<bool>& shutdown,
                 SyncWakeReceiver wake, const tarnwick_platform::Clock& clock) {
  while (!shutdown) {
    const auto started = std::chrono::steady_clock::now();
    auto completed = core.sync_round(clock.wall_ms(), clock.tick_ms());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (!completed) {
      log_debug(kTarget, "sync failed (retrying)", {{"error", completed.error()}});
    } else {
      log_debug(
          kTarget, "sync round done",
          {{"exchanges", std::to_string(*completed)}, {"took_ms", std::to_string(took.count())}});
      // A round that reached no peer is no failure, but it leaves the last synced time as it was.
      if (*completed > 0) {
        // The time the user sees is the wall clock at the end of the round.
        status.set_synced_at(std::max<int64_t>(clock.wall_ms(), 0));
      }
    }
    // Asked again after every round, so joining a profile lengthens the very next wait from 3 s to
    // 30 s.
    const auto wait = core.has_members() ? kSyncWaitWithProfile : kSyncWaitWithoutProfile;
    const bool woken = wake.wait_until(std::chrono::steady_clock::now() + wait);
    log_debug(kTarget, woken ? "sync round: woken" : "sync round: waited");
  }
}

}  // namespace tarnwick_agent
