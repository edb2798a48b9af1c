/*
 * Turns a client's datagram into a verdict, and an upstream answer into the bytes the client
 * receives. A query passes screen_query and then the policy, and leaves as its original bytes, a
 * new query for the safe host, a locally built reply, or a default DnsVerdict, which means drop.
 * The caller that forwards a query hands the client's own query and the verdict's rewritten flag
 * back to dns_answer_inspect along with the answer. Nothing is stored here between calls.
 */
#include "netfilter/answers.h"

#include <algorithm>

namespace tarnwick_netfilter {
namespace {

constexpr std::uint8_t kOpcodeQuery = 0;

std::optional<Bytes> written(const DnsMessage& message) {
  auto bytes = write_message(message);
  if (!bytes)
    return std::nullopt;
  return std::move(*bytes);
}

DnsVerdict answer_with(const DnsMessage& query, std::uint8_t rcode) {
  auto bytes = written(dns_empty_response(query, rcode));
  if (!bytes)
    return {};
  return {DnsVerdict::Kind::kAnswer, std::move(*bytes), false};
}

// The client's id and question type, the safe host in place of its name,
// class IN whatever the client asked, recursion desired and nothing else.
DnsVerdict safe_search_query(const DnsMessage& query, std::string_view host) {
  auto name = DnsName::from_dotted(host);
  if (!name)
    return {};
  DnsMessage rewritten;
  // dns_answer_inspect compares the answer's id with that of the client's query, so the rewritten
  // query has to carry the same id or its answer would be refused.
  rewritten.header.id = query.header.id;
  rewritten.header.set(DnsHeader::kRd, true);
  rewritten.questions.push_back({std::move(*name), query.questions.front().type, kClassIN});
  auto bytes = written(rewritten);
  if (!bytes)
    return {};
  return {DnsVerdict::Kind::kForward, std::move(*bytes), true};
}

// Writes big-endian over four existing bytes: 60 becomes 00 00 00 3c. The offset must leave four
// bytes in the buffer, which holds for a ttl_offset taken from parsing the same bytes.
void put_u32_at(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Patched in place so that everything else (name compression, record data
// holding compressed names, bytes after the last record) stays as sent.
Bytes capped_copy(ByteView answer, const DnsMessage& message) {
  Bytes copy(answer.begin(), answer.end());
  // The OPT record is in none of these lists, since read_message keeps it in message.opt. Its TTL
  // field carries EDNS flags and not a lifetime, so capping it would corrupt them.
  for (const auto* section : {&message.answers, &message.authority, &message.additional}) {
    for (const auto& record : *section) {
      if (record.ttl >= kTtlCap)
        put_u32_at(copy, record.ttl_offset, kTtlCap);
    }
  }
  return copy;
}

std::optional<Bytes> under_client_name(ByteView query_bytes, ByteView answer_bytes) {
  auto query = read_message(query_bytes);
  if (!query || query->questions.empty())
    return std::nullopt;
  auto answer = read_message(answer_bytes);
  if (!answer)
    return std::nullopt;
  DnsMessage reply = dns_empty_response(*query, answer->header.rcode());
  for (const auto& record : answer->answers) {
    // Address data stands on its own, while a CNAME's data may hold compression pointers into the
    // upstream message that would mean nothing in this reply.
    if (record.type != kTypeA && record.type != kTypeAAAA)
      continue;
    // The offset is 0 because this record was built and not read, so the reply must not be given
    // to capped_copy before it has been written and read again.
    reply.answers.push_back({query->questions.front().name, record.type, kClassIN,
                             std::min(record.ttl, kTtlCap), record.data, 0});
  }
  return written(reply);
}

}  // namespace

std::optional<DnsMessage> screen_query(ByteView datagram) {
  if (datagram.size() > kMaxQuery)
    return std::nullopt;
  auto message = read_message(datagram);
  if (!message || message->header.has(DnsHeader::kQr) || message->header.opcode() != kOpcodeQuery)
    return std::nullopt;
  return std::move(*message);
}

DnsVerdict dns_verdict(ByteView datagram, QueryPolicy& policy) {
  auto query = screen_query(datagram);
  if (!query)
    return {};
  if (query->questions.empty())
    return {};
  if (query->questions.size() > 1)
    return answer_with(*query, kRcodeFormErr);
  const auto& first = query->questions.front();
  auto decision = policy.decide({first.name.to_text(), first.type, first.qclass});
  using Action = QueryDecision::Action;
  switch (decision.action) {
    case Action::kForward:
      return {DnsVerdict::Kind::kForward, Bytes(datagram.begin(), datagram.end()), false};
    case Action::kSafeSearch:
      return safe_search_query(*query, decision.safe_host);
    case Action::kNxdomain:
      return answer_with(*query, kRcodeNxDomain);
    case Action::kEmptyAnswer:
      return answer_with(*query, kRcodeNoError);
    case Action::kDrop:
      break;
  }
  return {};
}

DnsMessage dns_empty_response(const DnsMessage& query, std::uint8_t rcode) {
  DnsMessage response;
  response.header.id = query.header.id;
  response.header.set_opcode(query.header.opcode());
  response.header.set(DnsHeader::kQr, true);
  response.header.set(DnsHeader::kRd, query.header.has(DnsHeader::kRd));
  response.header.set(DnsHeader::kRa, true);
  response.header.set_rcode(rcode);
  response.questions = query.questions;
  return response;
}

std::optional<Bytes> dns_answer_inspect(ByteView query, ByteView answer, bool rewritten) {
  // The sizes are tested first so that both id bytes exist on each side when they are compared.
  if (answer.size() < kHeaderSize || query.size() < 2 || query[0] != answer[0] ||
      query[1] != answer[1])
    return std::nullopt;
  if (rewritten)
    return under_client_name(query, answer);
  if (auto message = read_message(answer)) {
    // A name may point into a TTL field, so a patched copy can stop reading:
    // such an answer is no more usable than one that never read.
    Bytes copy = capped_copy(answer, *message);
    if (read_message(copy))
      return copy;
  }
  auto asked = read_message(query);
  if (!asked)
    return std::nullopt;
  return written(dns_empty_response(*asked, kRcodeServFail));
}

}  // namespace tarnwick_netfilter
