// tarnwick-agent: the agent program.

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "desktop/agent/entry.h"
#include "platform/clock.h"
#include "platform/local_socket.h"

namespace {

// The core library is not linked into the agent yet: the service then stops
// at its first step that needs the core and says so in its log.
tl::expected<std::shared_ptr<tarnwick_agent::ServiceCore>, std::string> core_not_linked(
    const std::filesystem::path&, std::shared_ptr<tarnwick_platform::SealedSecretFiles>) {
  return tl::make_unexpected("the core is not part of this build");
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick_agent::ServiceEnvironment environment;
  environment.executable = tarnwick_platform::process_executable(getpid()).value_or("");
  environment.clock = std::make_shared<tarnwick_platform::SystemClock>();
  environment.open_core = core_not_linked;
  return tarnwick_agent::agent_main({argv + std::min(argc, 1), argv + argc}, environment,
                                    std::cerr);
}
