#pragma once

// The programs and files through which the agent changes how this machine
// resolves names and what it lets out. The shipped agent uses the defaults;
// tests give stand-ins and scratch files.

#include <filesystem>
#include <string>

namespace tarnwick_platform {

struct NetworkTools {
  // Programs, by absolute path.
  std::string resolvectl = "/usr/bin/resolvectl";
  std::string nmcli = "/usr/bin/nmcli";
  std::string nft = "/usr/sbin/nft";
  // The name service cache daemon, where installed.
  std::string nscd = "/usr/sbin/nscd";
  // The system's resolver settings, and systemd-resolved's list of the
  // servers it forwards to.
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  std::filesystem::path resolved_servers = "/run/systemd/resolve/resolv.conf";
};

}  // namespace tarnwick_platform
