// The app's window on the test's agent socket (TWK_TEST_AGENT_SOCKET, served
// by the test's own user), for the end-to-end checks: the same window,
// commands and relay as tarnwick-app.

#include <unistd.h>

#include <cstdlib>

#include "desktop/app/services.h"
#include "desktop/app/window.h"

int main(int argc, char** argv) {
  tarnwick_platform::AgentSocket socket;
  if (const char* path = std::getenv("TWK_TEST_AGENT_SOCKET")) {
    socket.path = path;
  }
  socket.server_uid = ::getuid();
  tarnwick_app::AppOptions options;
  options.assets = tarnwick_app::page_assets();
  options.services = tarnwick_app::app_services(socket);
  return tarnwick_app::app_main(argc, argv, std::move(options));
}
