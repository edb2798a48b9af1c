/*
 * Assembles the enforcement loop from its platform parts and runs it. shipped_enforcement_loop
 * only stores the two folders in a closure; the work starts when the service calls that closure
 * with its core, status and shutdown flag. The closure narrows the core to CoreService, and
 * run_on_this_machine then builds the parts, hands them to one Enforcer and stays inside
 * enforcement_loop.
 */
#include "desktop/agent/enforce_service.h"

#include <cstdlib>

#include "desktop/agent/agent_status.h"
#include "desktop/agent/browser_policy.h"
#include "desktop/agent/core_service.h"
#include "desktop/agent/day_source.h"
#include "desktop/agent/enforce.h"
#include "desktop/agent/logger.h"
#include "platform/desktop_entries.h"
#include "platform/package_owners.h"
#include "platform/process_events.h"
#include "platform/processes.h"
#include "platform/session_launcher.h"

namespace tarnwick_agent {

namespace {

namespace fs = std::filesystem;
namespace platform = tarnwick_platform;

// The kernel's reports of new and ended processes, so that a tick need not
// read all of /proc; without them (another namespace, no privilege) every
// tick reads it.
std::unique_ptr<platform::ProcessEvents> open_process_events() {
  auto events = platform::ProcessEvents::open();
  if (!events) {
    log_info("tarnwick_agent::enforce", "process events unavailable: /proc is read at every tick",
             {{"error", events.error()}});
    return nullptr;
  }
  // Moved out of the result, since a unique_ptr cannot be copied.
  return std::move(*events);
}

void run_on_this_machine(CoreService& core, StatusBoard& status, const fs::path& install_folder,
                         const fs::path& data_folder, const std::atomic<bool>& shutdown) {
  // The parts live on this stack frame for as long as the loop runs. Locals are destroyed in
  // reverse order, so the enforcer goes before the parts it was given; keep it declared last.
  platform::SystemClock clock;
  CoreDaySource day(core, clock);
  platform::PackageOwners owners;
  platform::DesktopEntries entries(platform::default_desktop_entry_folders(), owners);
  platform::LinuxProcessSource processes(platform::UserSessions{}, owners, entries,
                                         open_process_events());
  ManagedPolicyFiles policies(managed_policy_locations("/"));
  platform::LogindSessionLauncher launcher;
  AgentEnforceLog log;
  Enforcer enforcer({day, clock, processes, policies, launcher, status, log}, install_folder,
                    data_folder);
  enforcement_loop(enforcer, shutdown);
}

}  // namespace

ServiceLoop shipped_enforcement_loop(fs::path install_folder, fs::path data_folder) {
  return [install_folder = std::move(install_folder), data_folder = std::move(data_folder)](
             ServiceCore& core, SharedAgentStatus& status, const std::atomic<bool>& shutdown) {
    // The shipped agent always opens its core with open_core_service.
    auto* shipped_core = dynamic_cast<CoreService*>(&core);
    // The cast gives null for a core of another type, and the process then ends rather than run
    // without enforcement.
    if (shipped_core == nullptr) {
      std::abort();
    }
    run_on_this_machine(*shipped_core, status, install_folder, data_folder, shutdown);
  };
}

}  // namespace tarnwick_agent
