#pragma once

// The agent program's entry: sets up the log, then acts on one verb.
//
//   service      runs the service main in the foreground (under systemd or
//                on a bare machine) until SIGTERM
//   install      installs and starts the systemd service
//   restore-dns  undoes the family filter's network changes
//
// Any other verb, or none, prints the usage line. Messages go to `err`.

#include <ostream>
#include <string>
#include <vector>

#include "desktop/agent/service.h"

namespace tarnwick_agent {

inline constexpr char kUsageLine[] = "uso: tarnwick-agent (service|install|restore-dns)\n";
inline constexpr char kServiceName[] = "tarnwick";
inline constexpr char kServiceDescription[] =
    "Enforces your daily goals. It cannot be stopped without administrator privileges.";

// `args` are the arguments after the program name; only the first counts.
// Returns the exit code: 1 for a failed install, otherwise 0.
int agent_main(const std::vector<std::string>& args, const ServiceEnvironment& environment,
               std::ostream& err);

}  // namespace tarnwick_agent
