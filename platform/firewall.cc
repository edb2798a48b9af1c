#include "platform/firewall.h"

#include <arpa/inet.h>

#include "platform/spawn.h"

#ifndef TWK_DOH_RESOLVER_ADDRESSES
#error "the build sets TWK_DOH_RESOLVER_ADDRESSES (platform/CMakeLists.txt)"
#endif

namespace tarnwick_platform {

namespace {

bool is_address(int family, const std::string& text) {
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

std::string doh_rule(const char* family, const std::vector<std::string>& addresses) {
  return std::string("    ") + family + " daddr { " + joined(addresses) +
         " } tcp dport 443 reject with tcp reset comment \"" + kRuleDoH + "\"\n";
}

}  // namespace

const std::vector<std::string>& doh_resolver_addresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> list;
    std::string text = TWK_DOH_RESOLVER_ADDRESSES;
    size_t start = 0;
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
                      "    type filter hook output priority 0; policy accept;\n"
                      "    tcp dport 853 reject with tcp reset comment \"" +
                      kRuleDoT + "\"\n    udp dport 853 reject comment \"" + kRuleDoTUdp + "\"\n";
  if (!v4.empty()) {
    batch += doh_rule("ip", v4);
  }
  if (!v6.empty()) {
    batch += doh_rule("ip6", v6);
  }
  batch += "  }\n}\n";
  auto ran = run_program(tools.nft, {"-f", "-"}, batch);
  if (!ran) {
    return tl::make_unexpected(ran.error());
  }
  if (!ran->succeeded()) {
    return tl::make_unexpected("nft: " + ran->err);
  }
  return {};
}

void delete_firewall_rules(const NetworkTools& tools) {
  run_program(tools.nft, {"delete", "table", "inet", kFirewallTable});
}

}  // namespace tarnwick_platform
