// tarnwick-agent: the agent program.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "desktop/agent/core_service.h"
#include "desktop/agent/enforce_service.h"
#include "desktop/agent/entry.h"
#include "desktop/agent/family_service.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/local_socket.h"
#include "platform/mdns.h"

int main(int argc, char** argv) {
  // The store, its write-ahead log and the keys are private from their
  // first byte, not only from the next start's check of the data folder.
  tarnwick_platform::keep_new_files_private();
  tarnwick_agent::ServiceEnvironment environment;
  environment.executable = tarnwick_platform::process_executable(getpid()).value_or("");
  environment.clock = std::make_shared<tarnwick_platform::SystemClock>();
  environment.open_core = tarnwick_agent::open_core_service;
  environment.run_loop = tarnwick_agent::shipped_enforcement_loop(
      environment.executable.parent_path(), environment.paths.data_folder);
  environment.run_family = tarnwick_agent::shipped_family_thread(
      environment.executable.parent_path(), environment.paths.data_folder,
      environment.paths.network_tools);
  environment.start_mdns = tarnwick_platform::start_mdns_responder;
  // Only root sets a service's environment: debug records show how
  // discovery and sync went, step by step.
  if (const char* level = std::getenv("TWK_AGENT_LOG");
      level && std::string_view(level) == "debug") {
    environment.log_level = tarnwick_agent::LogLevel::kDebug;
  }
  return tarnwick_agent::agent_main({argv + std::min(argc, 1), argv + argc}, environment,
                                    std::cerr);
}
