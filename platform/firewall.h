#pragma once

// The family filter's firewall rules: encrypted DNS leaves this machine only
// through the agent's resolver. Three named rules in an nftables table of
// the agent's own, on the output hook:
//
//   TWK-block-DoT      TCP to port 853, any address
//   TWK-block-DoT-udp  UDP to port 853, any address
//   TWK-block-DoH      TCP to port 443 of the listed DNS-over-HTTPS resolvers
//                      (one nftables rule per address family)
//
// Blocked connections are refused at once (a TCP reset, an ICMP error), so
// programs fall back to plain DNS instead of waiting. nft runs by absolute
// path without a shell; its batch is applied atomically.

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/network_tools.h"

namespace tarnwick_platform {

// The nftables table that holds all of the agent's firewall rules.
inline constexpr char kFirewallTable[] = "tarnwick";
inline constexpr char kRuleDoT[] = "TWK-block-DoT";
inline constexpr char kRuleDoTUdp[] = "TWK-block-DoT-udp";
inline constexpr char kRuleDoH[] = "TWK-block-DoH";

// The DNS-over-HTTPS resolver addresses this build blocks (the build
// setting TWK_DOH_RESOLVER_ADDRESSES), IPv4 first.
const std::vector<std::string>& doh_resolver_addresses();

// Replaces the agent's table with one holding the three rules, in one batch,
// so that starting twice leaves one of each. `doh_addresses` are IPv4 and
// IPv6 addresses in text form; anything else is refused before nft runs.
// The error says why the rules are not in place.
tl::expected<void, std::string> add_firewall_rules(const NetworkTools& tools,
                                                   const std::vector<std::string>& doh_addresses);

// Deletes the agent's table with every rule in it; a missing table or a
// missing nft is no failure.
void delete_firewall_rules(const NetworkTools& tools);

}  // namespace tarnwick_platform
