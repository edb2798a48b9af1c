#pragma once

// Where this machine's programs send their name look-ups, the way the
// machine manages DNS:
//
//   systemd-resolved   where /etc/resolv.conf is resolved's (its stub
//                      127.0.0.53, or a link to one of its files) and it
//                      runs: each interface that is up gets the servers
//                      127.0.0.1 and ::1 and the routing domain "~."
//                      (resolvectl); undone by "resolvectl revert"
//   NetworkManager     where it runs instead: each connected device gets the
//                      same servers in place of those it was given (a change
//                      of the running device, not of its stored profile);
//                      undone by "nmcli device reapply"
//   /etc/resolv.conf   otherwise: replaced by one naming 127.0.0.1 and ::1,
//                      the previous file kept beside it and put back on undo
//
// Either way the DNS client caches are cleared afterwards (resolved's and
// nscd's, where they run). Programs run by absolute path without a shell;
// their failures are ignored, since a later run repeats the change. Blocks
// until each program has ended.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/network_tools.h"

namespace tarnwick_platform {

enum class DnsManager { kResolved, kNetworkManager, kResolvConf };

// Which of the three manages DNS on this machine now.
DnsManager dns_manager(const NetworkTools& tools);

// Where the previous resolver settings are kept while the agent's are in
// place: beside them, so that putting them back is one rename.
std::filesystem::path kept_resolv_conf(const NetworkTools& tools);

// The servers in use before the agent's resolver replaced them, read the way
// the machine manages DNS: one address text per line, as the tools print
// them (nothing checked: callers keep the lines that are addresses).
std::string current_dns_servers(const NetworkTools& tools);

// Points the system's DNS at 127.0.0.1 and ::1. Safe to repeat: the kept
// resolver settings are those from before the first call.
void point_dns_at_agent(const NetworkTools& tools);

// Undoes point_dns_at_agent whichever way it was done, so that every
// interface ends with the servers it gets automatically: puts the kept
// resolv.conf back when there is one, reverts every interface's DNS in
// systemd-resolved, then re-applies NetworkManager's settings to each
// connected device when it runs (the revert also drops the servers that
// NetworkManager had pushed into resolved; the re-apply pushes them again),
// and clears the caches.
void restore_system_dns(const NetworkTools& tools);

// Whether the resolv.conf of point_dns_at_agent is in place, or the
// machine's own is kept beside it.
bool agent_resolv_conf_in_place(const NetworkTools& tools);

// The names of the machine's network interfaces.
std::vector<std::string> network_interfaces();

}  // namespace tarnwick_platform
