/*
 * Binds the commands' callbacks to the running system. The two that talk to the agent each capture
 * their own copy of the socket, so they stay valid after this function returns; the window is not
 * set here.
 */
#include "desktop/app/services.h"

#include <nlohmann/json.hpp>

#include "desktop/app/relay.h"
#include "platform/session_lock.h"

namespace tarnwick_app {

CommandServices app_services(tarnwick_platform::AgentSocket socket) {
  CommandServices services;
  services.agent = [socket](const nlohmann::json& request) {
    return relay_to_agent(socket, request.dump());
  };
  services.verifier_setup = installed_verifier_setup;
  services.report_completion = [socket](const Completion& completion) {
    return report_completion(socket, completion);
  };
  services.lock_screen = tarnwick_platform::lock_session;
  return services;
}

}  // namespace tarnwick_app
