/*
 * Keeps one status record behind a mutex, so that a copy shows all fields as they stood at one
 * moment.
 */
#include "desktop/agent/agent_status.h"

namespace tarnwick_agent {

tarnwick_core::AgentStatus SharedAgentStatus::copy() const {
  std::lock_guard lock(mutex_);
  return record_;
}

// Leaves synced_at_ms alone, so the last sync time outlasts a clear.
void SharedAgentStatus::clear() {
  std::lock_guard lock(mutex_);
  record_.grace_until_ms.reset();
  record_.blocked_app.reset();
  record_.blocked_at_ms.reset();
}

void SharedAgentStatus::set_grace_until(std::optional<int64_t> grace_until_ms) {
  std::lock_guard lock(mutex_);
  record_.grace_until_ms = grace_until_ms;
}

void SharedAgentStatus::set_blocked(const std::string& app, int64_t at_ms) {
  std::lock_guard lock(mutex_);
  // App and time change under one lock, so no copy pairs a new app with an old time.
  record_.blocked_app = app;
  record_.blocked_at_ms = at_ms;
}

void SharedAgentStatus::set_synced_at(int64_t wall_ms) {
  std::lock_guard lock(mutex_);
  record_.synced_at_ms = wall_ms;
}

}  // namespace tarnwick_agent
