// What the local resolver sends back for one received query: the screening
// of the datagram, the policy's verdict turned into bytes, the empty answers
// it gives itself, and the inspection of an upstream answer before it
// reaches the client (times to live capped at 60 s, safe-search answers put
// under the client's own name).
#ifndef TARNWICK_NETFILTER_ANSWERS_H_
#define TARNWICK_NETFILTER_ANSWERS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "netfilter/dns_message.h"
#include "netfilter/query_policy.h"

namespace tarnwick_netfilter {

inline constexpr std::size_t kMaxQuery = 512;
inline constexpr std::uint32_t kTtlCap = 60;

// What to do with one received query.
struct DnsVerdict {
  enum class Kind { kForward, kAnswer, kDrop };
  Kind kind = Kind::kDrop;
  // kForward: the query to send upstream; kAnswer: the reply to the client.
  Bytes bytes;
  // kForward: the query asks for a safe host in place of the client's name.
  bool rewritten = false;
};

// A query the resolver answers at all: at most 512 bytes, a well-formed
// message, a query (not a response) with op code QUERY.
std::optional<DnsMessage> screen_query(ByteView datagram);

// Screens `datagram`, asks `policy` about its question and builds what the
// decision calls for. A query with no question is dropped; one with several
// gets FORMERR without asking the policy: a server would answer each
// question, and a policy that judged one would let the others through.
// Every other failure is kDrop.
DnsVerdict dns_verdict(ByteView datagram, QueryPolicy& policy);

// A response to `query` without records and without EDNS: the query's id,
// op code, questions and RD flag, RA set, the other flags clear.
DnsMessage dns_empty_response(const DnsMessage& query, std::uint8_t rcode);

// The reply for the client, or none. The answer must be at least a header
// and carry the query's id. Not rewritten: a copy of the answer with every
// time to live of its three sections capped (the OPT record untouched); an
// answer that does not read, whose times to live cannot be capped, becomes
// SERVFAIL for the client's question. Rewritten: the client's
// question with the answer's response code and its A and AAAA records
// under the client's name.
std::optional<Bytes> dns_answer_inspect(ByteView query, ByteView answer, bool rewritten);

}  // namespace tarnwick_netfilter

#endif  // TARNWICK_NETFILTER_ANSWERS_H_
