// Test support: messages built with the codec's own writer, and a policy
// that answers from a table and remembers what it was asked.
#ifndef TARNWICK_NETFILTER_TESTS_DNS_FIXTURES_H_
#define TARNWICK_NETFILTER_TESTS_DNS_FIXTURES_H_

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netfilter/dns_message.h"
#include "netfilter/query_policy.h"

namespace tarnwick_netfilter::testing {

DnsName name(const std::string& dotted);

// A standard query (RD set) with one question and, when `edns`, an OPT
// record offering 1232 bytes.
DnsMessage query(std::uint16_t id, const std::string& qname, std::uint16_t type, bool edns = false);
Bytes bytes_of(const DnsMessage& message);

// An answer to `asked`: same id and questions, QR and RA set.
DnsMessage response_to(const DnsMessage& asked, std::uint8_t rcode = kRcodeNoError);
DnsRecord a_record(const std::string& owner, std::uint32_t ttl, std::uint8_t last_octet);
DnsRecord aaaa_record(const std::string& owner, std::uint32_t ttl);
DnsRecord cname_record(const std::string& owner, std::uint32_t ttl, const std::string& target);

// Decides by the name asked in its normal form (lower case, no root dot);
// names not in the table are forwarded.
class TablePolicy : public QueryPolicy {
 public:
  explicit TablePolicy(std::map<std::string, QueryDecision> table = {})
      : table_(std::move(table)) {}
  QueryDecision decide(const QueryQuestion& question) override;
  std::vector<QueryQuestion> asked() const;

 private:
  std::map<std::string, QueryDecision> table_;
  mutable std::mutex mutex_;
  std::vector<QueryQuestion> asked_;
};

}  // namespace tarnwick_netfilter::testing

#endif  // TARNWICK_NETFILTER_TESTS_DNS_FIXTURES_H_
