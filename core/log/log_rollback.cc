#include "core/log/log_rollback.h"

#include <utility>

namespace tarnwick_core {

LogRollback::LogRollback(const EventLog& log)
    : members_(log.members),
      seq_gaps_(log.seq_gaps.size()),
      genesis_author_(log.genesis_author),
      heads_(log.heads),
      newest_at_ms_(log.newest_at_ms) {}

void LogRollback::note_applied(std::string id) {
  applied_.push_back(std::move(id));
}

void LogRollback::restore(EventLog& log) && {
  if (applied_.empty())
    return;
  for (const std::string& id : applied_) {
    log.accepted.erase(id);
    log.guardian_events.erase(id);
  }
  log.members = std::move(members_);
  log.seq_gaps.resize(seq_gaps_);
  log.genesis_author = std::move(genesis_author_);
  log.heads = std::move(heads_);
  log.newest_at_ms = newest_at_ms_;
  // The order points into the events just erased; it is built again on
  // its next use.
  log.order.clear();
}

}  // namespace tarnwick_core
