/*
 * Turns the first command-line argument into one action and an exit code. agent_main sets up the
 * log before it looks at the verb, so a failure in any action can be recorded. The service verb
 * stays inside agent_service_main, while install and restore-dns do one piece of work and return.
 */
#include "desktop/agent/entry.h"

#include <system_error>

#include "desktop/agent/family_service.h"
#include "desktop/agent/logger.h"
#include "platform/files.h"
#include "platform/service.h"

namespace tarnwick_agent {

namespace {

void set_up_log(const AgentPaths& paths, LogLevel lowest) {
  // Without a log the agent still works; it just records nothing.
  tarnwick_platform::create_folders(paths.log_folder(), 0700);
  install_logger(Logger::open(paths.log_file(), lowest));
}

int run_service(const ServiceEnvironment& environment) {
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  // Set before the service main starts, so a termination during start-up is already noted. The
  // handler and the service share ownership of the flag, so it outlives neither's use of it.
  tarnwick_platform::watch_for_termination([shutdown] { *shutdown = true; });
  agent_service_main(environment, shutdown);
  return 0;
}

int install(const ServiceEnvironment& environment, std::ostream& err) {
  tarnwick_platform::ServiceUnit unit{
      kServiceName, kServiceDescription, environment.executable, {"service"}};
  // A path that is not absolute becomes an error of the same type as a failed installation, so one
  // branch reports both.
  auto installed = environment.executable.is_absolute()
                       ? tarnwick_platform::install_service(unit, environment.paths.service_manager)
                       : tl::make_unexpected(std::string("the agent's own path is unknown"));
  if (!installed) {
    err << "service installation: " << installed.error() << "\n";
    return 1;
  }
  return 0;
}

int restore_dns(const AgentPaths& paths) {
  restore_family_network(paths.network_tools, paths.upstream_file());
  return 0;
}

}  // namespace

int agent_main(const std::vector<std::string>& args, const ServiceEnvironment& environment,
               std::ostream& err) {
  set_up_log(environment.paths, environment.log_level);
  std::string verb = args.empty() ? "" : args.front();
  if (verb == "service") {
    return run_service(environment);
  }
  if (verb == "install") {
    return install(environment, err);
  }
  if (verb == "restore-dns") {
    return restore_dns(environment.paths);
  }
  err << kUsageLine;
  return 0;
}

}  // namespace tarnwick_agent
