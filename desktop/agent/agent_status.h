#pragma once

// The agent's status record, shared by its threads under a lock of its own.
//
// The enforcement loop writes the blocked-app and grace fields through the
// StatusBoard interface; each request from the app copies the whole record.
// The record never holds the day's status: the status command fills `core`
// in its own copy. The lock is held only to write one field or to copy the
// record, never together with the core's state lock.

#include <mutex>

#include "core/api/api_records.h"
#include "desktop/agent/enforce.h"

namespace tarnwick_agent {

class SharedAgentStatus final : public StatusBoard {
 public:
  // A copy of the record, `core` absent.
  tarnwick_core::AgentStatus copy() const;

  void clear() override;
  void set_grace_until(std::optional<int64_t> grace_until_ms) override;
  void set_blocked(const std::string& app, int64_t at_ms) override;
  // Written by the sync thread after a round that completed an exchange.
  void set_synced_at(int64_t wall_ms);

 private:
  mutable std::mutex mutex_;
  tarnwick_core::AgentStatus record_;
};

}  // namespace tarnwick_agent
