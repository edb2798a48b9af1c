#include "core/log/log_rollback.h"

#include <utility>

namespace tarnwick_core {

namespace {

void forget_time(EventLog& log, const EventBody& body) {
  const auto times = log.author_times.find(body.author);
  if (times == log.author_times.end())
    return;
  times->second.remove(body.at_ms);
  if (times->second.empty())
    log.author_times.erase(times);
}

}  // namespace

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
  // Latest first, so that each time leaves the end of its author's record.
  for (auto id = applied_.rbegin(); id != applied_.rend(); ++id) {
    const auto event = log.accepted.find(*id);
    if (event == log.accepted.end())
      continue;
    forget_time(log, event->second.body);
    log.guardian_events.erase(*id);
    log.accepted.erase(event);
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
