// The app's window on the test's agent socket (TWK_TEST_AGENT_SOCKET, served
// by the test's own user), for the end-to-end checks: the same window,
// commands and relay as tarnwick-app. TWK_WINDOW_MEMORY_OFF names memory
// settings of the window to leave off (comma-separated: no_jit, no_dmabuf,
// release_unused),
// for the measuring tool.

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "desktop/app/services.h"
#include "desktop/app/window.h"

int main(int argc, char** argv) {
  tarnwick_platform::AgentSocket socket;
  if (const char* path = std::getenv("TWK_TEST_AGENT_SOCKET")) {
    socket.path = path;
  }
  socket.server_uid = ::getuid();
  tarnwick_app::AppOptions options;
  if (const char* off = std::getenv("TWK_WINDOW_MEMORY_OFF")) {
    std::string_view names(off);
    auto& memory = options.memory;
    memory.no_jit = names.find("no_jit") == std::string_view::npos;
    memory.no_dmabuf = names.find("no_dmabuf") == std::string_view::npos;
    memory.release_unused = names.find("release_unused") == std::string_view::npos;
  }
  options.assets = tarnwick_app::page_assets();
  options.services = tarnwick_app::app_services(socket);
  return tarnwick_app::app_main(argc, argv, std::move(options));
}
