/*
 * Lists the interfaces through the C library and runs the configured tools one after another,
 * without checking how any of them ended.
 */
#include "platform/network_reset.h"

#include <net/if.h>

#include "platform/spawn.h"

namespace tarnwick_platform {

std::vector<std::string> network_interfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* list = if_nameindex()) {
    // The array ends with an entry whose index is 0. A null list leaves `names` empty.
    for (struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
      names.emplace_back(entry->if_name);
    }
    if_freenameindex(list);
  }
  return names;
}

void reset_interface_dns(const NetworkTools& tools) {
  for (const auto& name : network_interfaces()) {
    run_program(tools.resolvectl, {"revert", name});
  }
  run_program(tools.resolvectl, {"flush-caches"});
}

void delete_firewall_rules(const NetworkTools& tools) {
  run_program(tools.nft, {"delete", "table", "inet", kFirewallTable});
}

}  // namespace tarnwick_platform
