#pragma once

// The enforcement loop as the shipped agent runs it on the service thread:
// the day from the agent's core, the processes of the users' sessions from
// /proc, the browsers' managed policy files under /, the app started through
// logind and the records in the agent's log.

#include <filesystem>

#include "desktop/agent/service.h"

namespace tarnwick_agent {

// The service loop for a core opened by open_core_service (core_service.h);
// `install_folder` holds the agent's and the app's programs, `data_folder`
// receives the `alive` file.
ServiceLoop shipped_enforcement_loop(std::filesystem::path install_folder,
                                     std::filesystem::path data_folder);

}  // namespace tarnwick_agent
