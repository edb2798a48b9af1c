#pragma once

// The log of the incoming peer connections that the endpoint refused for
// want of room: one line at most once a minute, with how many refusals
// there were since the last line, so that a host flooding the local network
// is seen in the log without filling it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "quic/endpoint.h"

namespace tarnwick_agent {

class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RefusalLog(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // Counts one refusal and writes the line when a minute has passed since
  // the last one. Any thread may call it.
  void note(const tarnwick_quic::Refusal& refusal);

 private:
  std::mutex mutex_;
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> last_line_;
  uint64_t count_ = 0;
};

}  // namespace tarnwick_agent
