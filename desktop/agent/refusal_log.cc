#include "desktop/agent/refusal_log.h"

#include <string>

#include "desktop/agent/logger.h"

namespace tarnwick_agent {

namespace {
constexpr std::chrono::minutes kLineInterval{1};
}  // namespace

void RefusalLog::note(const tarnwick_quic::Refusal& refusal) {
  std::lock_guard lock(mutex_);
  ++count_;
  const auto now = now_();
  if (last_line_ && now - *last_line_ < kLineInterval)
    return;
  log_warn("tarnwick_agent::peer", "refused connections from the local network",
           {{"count", std::to_string(count_)},
            {"last_source", refusal.source},
            {"reason", refusal.reason}});
  last_line_ = now;
  count_ = 0;
}

}  // namespace tarnwick_agent
