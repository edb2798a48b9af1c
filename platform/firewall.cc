/*
 * Turns a list of resolver addresses into one nft script and pipes it to nft, so the table is
 * replaced as a whole. Addresses are sorted by family first, because an "ip daddr" match cannot
 * hold IPv6 addresses. Refusals go into a filter chain and the redirect into a nat chain, the only
 * type that can rewrite a destination. Adding, deleting and checking share no state here but the
 * table name.
 */
#include "platform/firewall.h"

#include <arpa/inet.h>

#include "platform/spawn.h"

#ifndef TWK_DOH_RESOLVER_ADDRESSES
#error "the build sets TWK_DOH_RESOLVER_ADDRESSES (platform/CMakeLists.txt)"
#endif

namespace tarnwick_platform {

namespace {

bool is_address(int family, const std::string& text) {
  // Sized for IPv6, so the four bytes of an IPv4 address fit too; the parsed bytes are discarded.
  unsigned char buffer[sizeof(struct in6_addr)];
  return inet_pton(family, text.c_str(), buffer) == 1;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text;
}

std::string rule(const std::string& match, const char* name) {
  return "    " + match + " comment \"" + name + "\"\n";
}

std::string doh_rules(const char* family, const std::vector<std::string>& addresses) {
  const std::string to = std::string(family) + " daddr { " + joined(addresses) + " } ";
  return rule(to + "tcp dport 443 reject with tcp reset", kRuleDoH) +
         rule(to + "udp dport 443 reject", kRuleDoH);
}

// Lookups that anyone but root sends past the loopback, per address family.
std::string plain_dns_rules(const char* family, const char* loopback, const char* verdict,
                            const char* protocol, const char* name) {
  return rule(std::string("meta skuid != 0 ") + family + " daddr != " + loopback + " " + protocol +
                  " dport 53 " + verdict,
              name);
}

}  // namespace

const std::vector<std::string>& doh_resolver_addresses() {
  // Parsed once, on the first call; the returned reference stays valid afterwards.
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> list;
    std::string text = TWK_DOH_RESOLVER_ADDRESSES;
    size_t start = 0;
    // For "a,,b" the start moves 0, 2, 3 and then 5, past the size of 4: the list gets "a" and
    // "b", and the empty item is skipped. Spaces are kept.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) {
        comma = text.size();
      }
      if (comma > start) {
        list.push_back(text.substr(start, comma - start));
      }
      start = comma + 1;
    }
    return list;
  }();
  return addresses;
}

tl::expected<void, std::string> add_firewall_rules(const NetworkTools& tools,
                                                   const std::vector<std::string>& doh_addresses) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const auto& address : doh_addresses) {
    // Only text that parses as an address reaches the script, so an entry cannot bring in nft
    // syntax.
    if (is_address(AF_INET, address)) {
      v4.push_back(address);
    } else if (is_address(AF_INET6, address)) {
      v6.push_back(address);
    } else {
      return tl::make_unexpected("not an IP address: " + address);
    }
  }
  const std::string table = std::string("inet ") + kFirewallTable;
  // Adding the table first lets the delete succeed when there was none.
  std::string batch = "table " + table + "\ndelete table " + table + "\ntable " + table +
                      " {\n  chain output {\n"
                      "    type filter hook output priority 0; policy accept;\n" +
                      rule("tcp dport 853 reject with tcp reset", kRuleDoT) +
                      rule("udp dport 853 reject", kRuleDoTUdp);
  // nft rejects an empty "{ }" set, which would fail the whole batch, so a family without
  // addresses gets no rule.
  if (!v4.empty()) {
    batch += doh_rules("ip", v4);
  }
  if (!v6.empty()) {
    batch += doh_rules("ip6", v6);
  }
  batch += plain_dns_rules("ip", "127.0.0.0/8", "reject with tcp reset", "tcp", kRuleDnsTcp) +
           plain_dns_rules("ip6", "::1", "reject with tcp reset", "tcp", kRuleDnsTcp) +
           "  }\n  chain lookups {\n"
           "    type nat hook output priority -100; policy accept;\n" +
           plain_dns_rules("ip", "127.0.0.0/8", "redirect to :53", "udp", kRuleRedirectDns) +
           plain_dns_rules("ip6", "::1", "redirect to :53", "udp", kRuleRedirectDns) + "  }\n}\n";
  auto ran = run_program(tools.nft, {"-f", "-"}, batch);
  if (!ran) {
    return tl::make_unexpected(ran.error());
  }
  // Here nft ran but refused the batch; its own error output is passed on.
  if (!ran->succeeded()) {
    return tl::make_unexpected("nft: " + ran->err);
  }
  return {};
}

void delete_firewall_rules(const NetworkTools& tools) {
  run_program(tools.nft, {"delete", "table", "inet", kFirewallTable});
}

bool firewall_rules_present(const NetworkTools& tools) {
  auto listed = run_program(tools.nft, {"list", "table", "inet", kFirewallTable});
  // False also when nft could not be run; true does not tell which rules the table holds.
  return listed && listed->succeeded();
}

}  // namespace tarnwick_platform
