#pragma once

// Keeping the app running in the user's session: the agent starts it,
// hidden, whenever no copy runs in any user session.

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/processes.h"
#include "platform/session_launcher.h"

namespace tarnwick_agent {

inline constexpr const char* kAppFileName = "tarnwick-app";

// True when a listed program file is named like the app, ignoring ASCII
// case; the folder does not matter.
bool app_is_running(const std::vector<tarnwick_platform::ProcessEntry>& processes);

// Starts the app with `--background` unless it is among the `running`
// processes (a listing of the users' sessions taken just before).
tl::expected<void, std::string> start_app_unless_running(
    const std::vector<tarnwick_platform::ProcessEntry>& running,
    tarnwick_platform::SessionLauncher& launcher, const std::filesystem::path& app_program);

}  // namespace tarnwick_agent
