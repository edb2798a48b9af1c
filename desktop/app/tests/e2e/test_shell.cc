// The app's window with the test page, for the end-to-end check: the same
// window and commands as tarnwick-app, talking to the test's agent socket
// (TWK_TEST_AGENT_SOCKET) and relaying requests and replies unchanged.

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "desktop/app/window.h"
#include "platform/agent_client.h"
#include "platform/session_lock.h"

int main(int argc, char** argv) {
  tarnwick_platform::AgentSocket socket;
  if (const char* path = std::getenv("TWK_TEST_AGENT_SOCKET")) {
    socket.path = path;
  }
  socket.server_uid = ::getuid();
  tarnwick_app::AppOptions options;
  options.assets = tarnwick_app::page_assets();
  options.services.agent =
      [socket](const nlohmann::json& request) -> tl::expected<std::string, std::string> {
    auto reply = tarnwick_platform::exchange_agent_line(socket, request.dump() + "\n");
    if (!reply) {
      return tl::unexpected(reply.error());
    }
    auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    if (parsed.is_discarded()) {
      return tl::unexpected(std::string("unreadable reply"));
    }
    return parsed.dump();
  };
  options.services.verifier_setup = tarnwick_app::installed_verifier_setup;
  options.services.report_completion = [](const tarnwick_app::Completion&) {
    return tl::expected<void, std::string>(tl::unexpected(std::string("not in this check")));
  };
  options.services.lock_screen = [] {};
  return tarnwick_app::app_main(argc, argv, std::move(options));
}
