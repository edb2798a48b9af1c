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

#include "core/crypto/crypto.h"
#include "core/base/error.h"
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
  // The accepted events in rule order: built on first use after a change and
  // dropped by apply_event. Every command and every enforcement tick reads
  // the whole log this way, while events are added only now and then.
  mutable std::shared_ptr<const std::vector<RuleInput>> in_order;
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
// released; the log makes it once per change.
std::shared_ptr<const std::vector<RuleInput>> events_in_order_shared(const EventLog& log);
// The same list, valid while the log is unchanged (that is, while the state
// lock is held).
const std::vector<RuleInput>& events_in_order(const EventLog& log);
// The same order over the accepted events themselves, with their ids.
using AcceptedEvent = std::pair<const std::string, SignedEvent>;
std::vector<const AcceptedEvent*> accepted_in_order(const EventLog& log);

// The largest at_ms among all accepted events; 0 for an empty log.
int64_t latest_at_ms(const EventLog& log);

// Per author, the seq of its latest accepted event.
std::map<std::string, uint64_t> have_map(const EventLog& log);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_LOG_EVENT_LOG_H_
