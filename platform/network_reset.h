#pragma once

// Undoing the family filter's changes to the network: every interface's DNS
// settings back to its own (systemd-resolved) and the agent's firewall table
// (nftables) removed. The tools are run by absolute path without a shell;
// their failures are ignored, since there may be nothing to undo.

#include <string>
#include <vector>

namespace tarnwick_platform {

// The programs used, by absolute path; tests give stand-ins.
struct NetworkTools {
  std::string resolvectl = "/usr/bin/resolvectl";
  std::string nft = "/usr/sbin/nft";
};

// The nftables table that holds all of the agent's firewall rules.
inline constexpr char kFirewallTable[] = "tarnwick";

// The names of the machine's network interfaces.
std::vector<std::string> network_interfaces();

// "resolvectl revert" on every interface, then "resolvectl flush-caches".
void reset_interface_dns(const NetworkTools& tools);

// Deletes the agent's firewall table with every rule in it.
void delete_firewall_rules(const NetworkTools& tools);

}  // namespace tarnwick_platform
