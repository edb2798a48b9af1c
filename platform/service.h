#pragma once

// The agent as a systemd service: installing its unit, telling systemd when
// it is ready or stopping, and turning SIGTERM into a shutdown request.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick_platform {

// What the unit runs and says about itself.
struct ServiceUnit {
  std::string name;  // the unit is "<name>.service"
  std::string description;
  std::filesystem::path executable;  // absolute
  std::vector<std::string> arguments;
};

// Where units are installed and how systemd is reached. Tests point both at
// a scratch folder.
struct ServiceManager {
  std::filesystem::path unit_folder = "/etc/systemd/system";
  std::string systemctl = "/usr/bin/systemctl";
};

// One command-line word in systemd's quoting, so that no character of it
// (space, quote, backslash, "%" specifier, "$" variable) changes its meaning.
std::string systemd_quote(std::string_view word);

// The unit file: started at boot, ready once it notifies, restarted 1 s after
// a failure up to three times a minute, and refused manual stops.
std::string unit_file_text(const ServiceUnit& unit);

// Writes the unit file (never over an existing one, so a second install
// fails and leaves the first unchanged), then has systemd reload its units
// and enable and start the service. Steps done before a failure stay done.
tl::expected<void, std::string> install_service(const ServiceUnit& unit,
                                                const ServiceManager& manager);

// Tell systemd the service is running, or stopping; nothing when systemd did
// not start the process with a notification socket (NOTIFY_SOCKET).
void notify_ready();
void notify_stopping();

// Blocks SIGTERM in the calling thread and starts a thread that calls
// `on_terminate` each time the process receives it. Call it before any other
// thread starts so that every thread inherits the mask and the signal is
// taken only by the waiting thread. The thread runs until the process ends.
void watch_for_termination(std::function<void()> on_terminate);

}  // namespace tarnwick_platform
