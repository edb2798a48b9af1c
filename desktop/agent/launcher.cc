/*
 * Looks for the app in a process listing by file name alone and launches it in the background when
 * no entry matches.
 */
#include "desktop/agent/launcher.h"

#include "desktop/agent/procs.h"

namespace tarnwick_agent {

bool app_is_running(const std::vector<tarnwick_platform::ProcessEntry>& processes) {
  for (const auto& process : processes) {
    const std::string& path = process.image_path;
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is compared.
    if (same_app_id(path.substr(path.rfind('/') + 1), kAppFileName)) {
      return true;
    }
  }
  return false;
}

tl::expected<void, std::string> start_app_unless_running(
    const std::vector<tarnwick_platform::ProcessEntry>& running,
    tarnwick_platform::SessionLauncher& launcher, const std::filesystem::path& app_program) {
  if (app_is_running(running)) {
    return {};
  }
  return launcher.launch(app_program.string(), {"--background"});
}

}  // namespace tarnwick_agent
