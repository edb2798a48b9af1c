/*
 * Builds DNS messages and records for the tests and supplies a table-driven policy. The record
 * builders and query() turn text into wire names through name(), and bytes_of() serialises the
 * result. Input that cannot be parsed or written aborts the whole test program, so callers get
 * plain values with no error to check. TablePolicy keeps its list of questions under a mutex,
 * because decide() may run on resolver threads while a test calls asked().
 */
#include "netfilter/tests/dns_fixtures.h"

#include <cstdlib>

#include "core/records/domain.h"

namespace tarnwick_netfilter::testing {

DnsName name(const std::string& dotted) {
  auto parsed = DnsName::from_dotted(dotted);
  if (!parsed)
    std::abort();
  return *parsed;
}

DnsMessage query(std::uint16_t id, const std::string& qname, std::uint16_t type, bool edns) {
  DnsMessage message;
  message.header.id = id;
  message.header.set(DnsHeader::kRd, true);
  message.questions.push_back({name(qname), type, kClassIN});
  // An OPT record reuses the class field for the sender's UDP payload size, which is why 1232
  // stands where other records have kClassIN.
  if (edns)
    message.opt = DnsRecord{DnsName(), kTypeOPT, 1232, 0, {}, 0};
  return message;
}

Bytes bytes_of(const DnsMessage& message) {
  auto bytes = write_message(message);
  if (!bytes)
    std::abort();
  return *bytes;
}

DnsMessage response_to(const DnsMessage& asked, std::uint8_t rcode) {
  DnsMessage message;
  message.header = asked.header;
  message.header.set(DnsHeader::kQr, true);
  message.header.set(DnsHeader::kRa, true);
  message.header.set_rcode(rcode);
  message.questions = asked.questions;
  return message;
}

DnsRecord a_record(const std::string& owner, std::uint32_t ttl, std::uint8_t last_octet) {
  return {name(owner), kTypeA, kClassIN, ttl, {192, 0, 2, last_octet}, 0};
}

DnsRecord aaaa_record(const std::string& owner, std::uint32_t ttl) {
  Bytes address(16, 0);
  address[0] = 0x20;
  address[1] = 0x01;
  address[2] = 0x0d;
  address[3] = 0xb8;
  address[15] = 1;
  return {name(owner), kTypeAAAA, kClassIN, ttl, address, 0};
}

DnsRecord cname_record(const std::string& owner, std::uint32_t ttl, const std::string& target) {
  return {name(owner), kTypeCNAME, kClassIN, ttl, name(target).wire(), 0};
}

QueryDecision TablePolicy::decide(const QueryQuestion& question) {
  std::string key = tarnwick_core::normalize_domain(question.name);
  std::lock_guard lock(mutex_);
  // Recorded before the lookup and as received, so forwarded names are listed too and the spelling
  // is not normalised.
  asked_.push_back(question);
  auto found = table_.find(key);
  return found == table_.end() ? QueryDecision::forward() : found->second;
}

std::vector<QueryQuestion> TablePolicy::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace tarnwick_netfilter::testing
