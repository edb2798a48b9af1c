// Takes events out of an EventLog again when the store could not keep them.
// The log must never hold an event that the store lacks: its heads would
// advertise it to peers, which then never send it again, and this device's
// next event would follow one that no restart finds. So whoever applies
// events and then stores them (appending own events, ingesting a peer's)
// makes a LogRollback before applying, notes each event it applies, and
// restores the log when storing fails.
//
//   LogRollback rollback(log);
//   apply_verified_event(log, event, id) ... rollback.note_applied(id);
//   if (!stored) std::move(rollback).restore(log);
//
// Used under the core's state lock, like the log itself.
#ifndef TARNWICK_CORE_LOG_LOG_ROLLBACK_H_
#define TARNWICK_CORE_LOG_LOG_ROLLBACK_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/log/event_log.h"

namespace tarnwick_core {

class LogRollback {
 public:
  // Remembers what apply_event may change in `log`.
  explicit LogRollback(const EventLog& log);

  // Notes an event that apply_event has added to the log since.
  void note_applied(std::string id);

  // Takes the noted events (and their authors' times) out of `log` and puts
  // back its members, heads, gaps, genesis author and newest time as they
  // were.
  void restore(EventLog& log) &&;

 private:
  std::vector<Member> members_;
  size_t seq_gaps_ = 0;
  std::optional<std::string> genesis_author_;
  std::map<std::string, AuthorHead, std::less<>> heads_;
  std::optional<int64_t> newest_at_ms_;
  std::vector<std::string> applied_;
};

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_LOG_ROLLBACK_H_
