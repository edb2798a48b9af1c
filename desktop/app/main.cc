// tarnwick-app: the window with the web interface. "--background" starts it
// hidden; closing the window hides it.

#include "desktop/app/services.h"
#include "desktop/app/window.h"

int main(int argc, char** argv) {
  tarnwick_app::AppOptions options;
  options.assets = tarnwick_app::page_assets();
  options.services = tarnwick_app::app_services(tarnwick_platform::AgentSocket{});
  return tarnwick_app::app_main(argc, argv, std::move(options));
}
