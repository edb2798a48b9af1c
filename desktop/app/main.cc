// tarnwick-app: the window with the web interface. "--background" starts it
// hidden; closing the window hides it.

#include <cstdio>

#include "desktop/app/services.h"
#include "desktop/app/window.h"
#include "platform/app_environment.h"

int main(int argc, char** argv) {
  // First of all, before a library reads a variable of the user's choice:
  // none of them may load code into the app or open a door to its page.
  if (auto started = tarnwick_platform::run_with_kept_environment(argv); !started) {
    std::fprintf(stderr, "error starting the app: %s\n", started.error().c_str());
    return 1;
  }
  tarnwick_app::AppOptions options;
  options.assets = tarnwick_app::page_assets();
  options.services = tarnwick_app::app_services(tarnwick_platform::AgentSocket{});
  return tarnwick_app::app_main(argc, argv, std::move(options));
}
