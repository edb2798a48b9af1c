// The in-memory log of accepted events and the membership state built from
// it, with the signing message, event ids, verification and the order in
// which the rules read the log. Only apply_event (authorization.h) changes
// a log, and the core's state lock guards it.
#ifndef TARNWICK_CORE_LOG_EVENT_LOG_H_
#define TARNWICK_CORE_LOG_EVENT_LOG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/crypto/crypto.h"
#include "core/log/author_times.h"
#include "core/records/events.h"

namespace tarnwick_core {

// An author's latest accepted event.
struct AuthorHead {
  uint64_t seq = 0;
  std::string event_id;
};

// An accepted event that did not directly follow its author's previous one.
struct SeqGap {
  std::string author;
  uint64_t expected_seq = 0;
  uint64_t received_seq = 0;

  friend bool operator==(const SeqGap&, const SeqGap&) = default;
};

// One event as the rules read it.
struct RuleInput {
  EventKind kind;
  int64_t at_ms = 0;
  bool by_guardian = false;
};

using AcceptedEvent = std::pair<const std::string, SignedEvent>;

// The accepted events in rule order, with their rule inputs. Every command
// and every enforcement tick reads the whole log this way, while events are
// added only now and then, and a new event nearly always sorts last (own
// events are never stamped before the newest one): so the order is built
// once, on first use, and each accepted event is then inserted in place.
// Readers holding a snapshot of the inputs keep what they took.
struct RuleOrder {
  RuleOrder() = default;
  // The entries point into the log they were made for: a copied log builds
  // its own order on first use.
  RuleOrder(const RuleOrder&) {}
  RuleOrder& operator=(const RuleOrder&) {
    clear();
    return *this;
  }
  RuleOrder(RuleOrder&&) noexcept = default;
  RuleOrder& operator=(RuleOrder&&) noexcept = default;

  void clear() {
    entries.clear();
    inputs.reset();
  }

  std::vector<const AcceptedEvent*> entries;       // into EventLog::accepted
  std::shared_ptr<std::vector<RuleInput>> inputs;  // none until first use
};

struct EventLog {
  std::vector<Member> members;  // as the last accepted members_changed gave them
  std::vector<SeqGap> seq_gaps;
  std::optional<std::string> genesis_author;
  std::map<std::string, SignedEvent, std::less<>> accepted;  // by event id
  std::map<std::string, AuthorHead, std::less<>> heads;      // by author
  std::set<std::string, std::less<>> guardian_events;        // ids made by a guardian
  // The largest at_ms among `accepted`, kept by apply_event so that appends
  // need not scan the log; none while the log is empty.
  std::optional<int64_t> newest_at_ms;
  // By author, the at_ms of its accepted events, kept by apply_event and
  // LogRollback: when each device was last heard of, without a walk.
  std::map<std::string, AuthorTimes, std::less<>> author_times;
  // Kept by apply_event once a reader has built it.
  mutable RuleOrder order;
};

// "tarnwick/event/v1", a zero byte, and the body's JSON text.
crypto::Bytes event_signing_message(const EventBody& body);
// The lowercase hex SHA-256 of the body's signing message.
std::string event_id(const EventBody& body);

// Checks the author key and the signature; Protocol "invalid author",
// "malformed signature" or "invalid event signature".
CoreResult<void> verify_event(const SignedEvent& event);

// Every accepted event by at_ms, then author (byte order), then seq. The
// snapshot never changes, so it stays usable after the state lock is
// released (an event accepted while it is held costs a copy of the list).
std::shared_ptr<const std::vector<RuleInput>> events_in_order_shared(const EventLog& log);
// The same list without a snapshot: valid while the state lock is held.
// An event accepted meanwhile joins it in place, which may move its elements.
const std::vector<RuleInput>& events_in_order(const EventLog& log);
// The same order over the accepted events themselves, with their ids; valid
// as long as the list above.
const std::vector<const AcceptedEvent*>& accepted_in_order(const EventLog& log);

// Adds an event that apply_event has just put into `accepted` (and, when a
// guardian made it, into `guardian_events`) to the rule order.
void add_to_rule_order(const EventLog& log, const AcceptedEvent& entry);

// The largest at_ms among all accepted events; 0 for an empty log.
int64_t latest_at_ms(const EventLog& log);

// Per author, the seq of its latest accepted event.
std::map<std::string, uint64_t> have_map(const EventLog& log);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_EVENT_LOG_H_
