#pragma once

// The family filter's firewall rules: every name lookup of this machine
// reaches the agent's resolver. Named rules in an nftables table of the
// agent's own, on the output hook:
//
//   TWK-block-DoT       TCP to port 853, any address
//   TWK-block-DoT-udp   UDP to port 853, any address
//   TWK-block-DoH       TCP and UDP (HTTP/3) to port 443 of the listed
//                       DNS-over-HTTPS resolvers (one rule per protocol and
//                       address family)
//   TWK-redirect-DNS    UDP to port 53 of any address outside the loopback,
//                       sent by anyone but root, redirected to the same port
//                       on the loopback, where the agent's resolver listens:
//                       a program that asks a server of its own gets the
//                       filtered answer instead of failing
//   TWK-block-DNS-tcp   TCP to port 53 outside the loopback, sent by anyone
//                       but root (the local resolver answers UDP only)
//
// The agent runs as root, so its own forwarding to the upstream servers
// passes: the rules match on who sends, not on where to. Blocked
// connections are refused at once (a TCP reset, an ICMP error), so programs
// fall back to plain DNS instead of waiting. nft runs by absolute path
// without a shell; its batch is applied atomically.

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
inline constexpr char kRuleRedirectDns[] = "TWK-redirect-DNS";
inline constexpr char kRuleDnsTcp[] = "TWK-block-DNS-tcp";

// The DNS-over-HTTPS resolver addresses this build blocks (the build
// setting TWK_DOH_RESOLVER_ADDRESSES), IPv4 first.
const std::vector<std::string>& doh_resolver_addresses();

// Replaces the agent's table with one holding the rules, in one batch,
// so that starting twice leaves one of each. `doh_addresses` are IPv4 and
// IPv6 addresses in text form; anything else is refused before nft runs.
// The error says why the rules are not in place.
tl::expected<void, std::string> add_firewall_rules(const NetworkTools& tools,
                                                   const std::vector<std::string>& doh_addresses);

// Deletes the agent's table with every rule in it; a missing table or a
// missing nft is no failure.
void delete_firewall_rules(const NetworkTools& tools);

// Whether the agent's table is in place.
bool firewall_rules_present(const NetworkTools& tools);

}  // namespace tarnwick_platform
