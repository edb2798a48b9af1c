#pragma once

// The agent's fixed places and the system programs it runs. The shipped
// program uses the defaults; tests give scratch places and stand-ins.

#include <filesystem>

#include "platform/network_tools.h"
#include "platform/service.h"

namespace tarnwick_agent {

struct AgentPaths {
  std::filesystem::path data_folder = "/var/lib/tarnwick";
  std::filesystem::path socket_path = "/run/tarnwick/agent.sock";
  std::filesystem::path host_key = "/etc/tarnwick/host.key";
  tarnwick_platform::ServiceManager service_manager;
  tarnwick_platform::NetworkTools network_tools;

  std::filesystem::path log_folder() const { return data_folder / "logs"; }
  std::filesystem::path log_file() const { return log_folder() / "agent.log"; }
  std::filesystem::path secrets_folder() const { return data_folder / "secrets"; }
  std::filesystem::path database() const { return data_folder / "core.db"; }
  std::filesystem::path alive_file() const { return data_folder / "alive"; }
  std::filesystem::path upstream_file() const { return data_folder / "upstream.txt"; }
};

}  // namespace tarnwick_agent
