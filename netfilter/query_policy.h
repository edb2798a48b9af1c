// What the local resolver asks about every query it receives, and the
// answers it can get. The resolver owns the DNS wire format: it screens each
// datagram (at most 512 bytes, a well-formed standard query with a
// question), drops what fails and answers FORMERR to a query with several
// questions, so a policy only ever sees the one question of a well-formed
// query. It then acts on the decision: forwards the query, asks
// upstream for a safe host in its place and answers under the client's name,
// or answers at once without asking anyone.
//
//   class DayPolicy : public tarnwick_netfilter::QueryPolicy {
//     QueryDecision decide(const QueryQuestion& q) override { ... }
//   };
//
// decide() is called from several of the resolver's worker threads at once
// and must be thread-safe. It may block (for a lock, for the clock); a
// blocked call occupies one worker until it returns. It must not throw.
#ifndef TARNWICK_NETFILTER_QUERY_POLICY_H_
#define TARNWICK_NETFILTER_QUERY_POLICY_H_

#include <cstdint>
#include <string>

namespace tarnwick_netfilter {

// Record types a policy may want to single out.
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSVCB = 64;
inline constexpr std::uint16_t kTypeHTTPS = 65;

// The question of a query.
struct QueryQuestion {
  // The name in its ASCII presentation form, fully qualified with the root
  // dot ("WWW.Example.ORG." as the client sent it, "." for the root). A "."
  // or "\" inside a label comes escaped ("\.", "\\"), a byte outside
  // printable ASCII as "\DDD" in decimal, so the text never holds a label
  // boundary that the wire name does not.
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
};

// What the resolver does with the query.
struct QueryDecision {
  enum class Action {
    kForward,      // send the client's query upstream unchanged
    kSafeSearch,   // ask upstream for `safe_host` instead (same type, class
                   // IN, the client's id); the client gets the A and AAAA
                   // records of the answer under its own name
    kNxdomain,     // answer at once: name does not exist, no records
    kEmptyAnswer,  // answer at once: NOERROR with no records
    kDrop,         // no answer at all
  };
  Action action = Action::kDrop;
  // The safe host as a dotted name ("restrict.video.example"); a trailing
  // dot is optional. Only read for kSafeSearch; a text that is no valid DNS
  // name makes the resolver drop the query.
  std::string safe_host;

  static QueryDecision forward() { return {Action::kForward, {}}; }
  static QueryDecision safe_search(std::string host) {
    return {Action::kSafeSearch, std::move(host)};
  }
  static QueryDecision nxdomain() { return {Action::kNxdomain, {}}; }
  static QueryDecision empty_answer() { return {Action::kEmptyAnswer, {}}; }
  static QueryDecision drop() { return {Action::kDrop, {}}; }
};

// The decision maker behind the resolver (the day's domain policy in the
// agent, a table in tests).
class QueryPolicy {
 public:
  virtual ~QueryPolicy() = default;
  virtual QueryDecision decide(const QueryQuestion& question) = 0;
};

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_QUERY_POLICY_H_
